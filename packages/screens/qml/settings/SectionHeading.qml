import QtQuick
import QtQuick.Controls
import Belvantor.App

// A heading inside a tab's body, in the title style and the primary colour.
Label {
    font: Theme.titleFont
    color: Theme.primary
    topPadding: 8
}

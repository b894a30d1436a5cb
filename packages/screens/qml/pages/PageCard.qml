import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// A card of the pages: the theme's card surface, radius and edge, with
// its content padded.
Pane {
    padding: 16
    background: Rectangle {
        color: Theme.surfaceContainerLow
        radius: Theme.cardRadius
        border.width: Theme.cardBorderWidth
        border.color: Theme.cardBorder
    }
}

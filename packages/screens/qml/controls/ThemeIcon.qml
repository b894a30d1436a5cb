import QtQuick
import QtQuick.Controls.impl
import Belvantor.App

// An icon of the icon table at 20 px, tinted in a role's colour.
IconImage {
    property string name
    source: name !== "" ? Theme.icon(name) : ""
    sourceSize: Qt.size(Theme.iconSize, Theme.iconSize)
    width: Theme.iconSize
    height: Theme.iconSize
    color: Theme.onSurfaceVariant
}

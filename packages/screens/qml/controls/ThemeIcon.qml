import QtQuick
import Belvantor.App

// An icon of the icon table at 20 px, in a role's colour.
TintedIcon {
    property string iconName
    source: iconName !== "" ? Theme.icon(iconName) : ""
    implicitWidth: Theme.iconSize
    implicitHeight: Theme.iconSize
    color: Theme.onSurfaceVariant
}

import QtQuick
import QtQuick.Controls.Material
import Belvantor.App

// An icon button with its tooltip. The icon is the theme's tinted one: the
// toolkit's own icon image leaks its texture on the software scene graph.
ToolButton {
    id: button
    property string iconName
    property string tip
    property real iconSize: Theme.iconSize
    contentItem: Item {
        implicitWidth: button.iconSize
        implicitHeight: button.iconSize
        ThemeIcon {
            anchors.centerIn: parent
            width: button.iconSize
            height: button.iconSize
            iconName: button.iconName
            opacity: button.enabled ? 1 : 0.45
        }
    }
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
}

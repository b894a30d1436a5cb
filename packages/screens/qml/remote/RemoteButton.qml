import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// A button with the theme's tinted icon before its text (see RemoteToolButton).
Button {
    id: button
    property string iconName
    property real iconSize: Theme.iconSize
    property string tip
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    contentItem: RowLayout {
        spacing: 8
        ThemeIcon {
            visible: button.iconName !== ""
            iconName: button.iconName
            color: button.highlighted ? Theme.onPrimary : Theme.onSurfaceVariant
            Layout.preferredWidth: button.iconSize
            Layout.preferredHeight: button.iconSize
            opacity: button.enabled ? 1 : 0.45
        }
        Label {
            text: button.text
            font: button.font
            color: button.highlighted ? Theme.onPrimary : Theme.onSurface
            opacity: button.enabled ? 1 : 0.45
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }
}

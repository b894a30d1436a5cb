import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// Hosting's state below every page: a dot in its colour and its text; the
// tooltip names the server, the round trip and the last error.
Pane {
    id: root
    required property ShellModel model
    padding: 0
    leftPadding: 12
    rightPadding: 12
    implicitHeight: 26
    Material.background: Theme.surface

    RowLayout {
        anchors.fill: parent
        spacing: 8
        Rectangle {
            objectName: "statusDot"
            width: 9
            height: 9
            radius: 4.5
            color: root.model.statusColour
        }
        Label {
            objectName: "statusText"
            Layout.fillWidth: true
            text: qsTr(root.model.statusKey)
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
            color: Theme.onSurfaceVariant
        }
    }
    HoverHandler {
        id: hover
    }
    ToolTip.visible: hover.hovered && root.model.statusTooltip !== ""
    ToolTip.text: root.model.statusTooltip
}

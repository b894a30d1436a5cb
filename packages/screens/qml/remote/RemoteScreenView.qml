import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App
import Belvantor.Engine

// The whole page while a session shows its screen: the header, and the
// picture on black, under the input control while control is ready.
ColumnLayout {
    id: view
    property RemotePageState page
    spacing: 0

    Rectangle {
        color: Theme.surface
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 8
            spacing: 10
            ThemeIcon {
                iconName: "screen"
            }
            Label {
                text: view.page ? view.page.shownName : ""
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.maximumWidth: implicitWidth
                Layout.fillWidth: true
            }
            Label {
                objectName: "pictureText"
                text: view.page ? view.page.pictureText : ""
                color: Theme.onSurfaceVariant
            }
            Item { Layout.fillWidth: true }
            Label {
                visible: view.page && !view.page.controlReady
                text: qsTr("screen.viewOnly")
                ToolTip.visible: viewOnlyHover.hovered
                ToolTip.text: view.page ? view.page.controlText : ""
                HoverHandler { id: viewOnlyHover }
            }
            RemoteButton {
                objectName: "end"
                flat: true
                Material.background: Theme.secondaryContainer
                iconName: "end"
                text: qsTr("remote.end")
                onClicked: view.page.end()
            }
        }
    }

    Rectangle {
        id: area
        color: "black"
        Layout.fillWidth: true
        Layout.fillHeight: true
        readonly property int w: view.page ? view.page.videoWidth : 0
        readonly property int h: view.page ? view.page.videoHeight : 0
        readonly property real fit: w > 0 && h > 0 ? Math.min(width / w, height / h) : 0

        Label {
            visible: area.w <= 0
            anchors.centerIn: parent
            text: qsTr("screen.waiting")
            color: Qt.rgba(1, 1, 1, 0.7)
        }
        Item {
            id: box
            visible: area.w > 0
            width: area.w * area.fit
            height: area.h * area.fit
            anchors.centerIn: parent

            // Without control the picture takes no input.
            RemoteInput {
                objectName: "remoteInput"
                anchors.fill: parent
                enabled: view.page ? view.page.controlReady : false
                remoteWidth: area.w
                remoteHeight: area.h
                remote: view.page ? view.page.remote : null
                ExternalTexture {
                    objectName: "screen"
                    textureId: view.page ? view.page.textureId : -1
                    anchors.fill: parent
                }
            }
        }
    }
}

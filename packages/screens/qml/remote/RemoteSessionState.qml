import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The state of the attempt at the foot of the control card.
Rectangle {
    id: block
    property RemotePageState page
    signal compare()
    implicitHeight: column.implicitHeight + 24
    color: Theme.surfaceContainerHigh
    radius: 8

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 6
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            BusyIndicator {
                visible: block.page.phase === "connecting"
                running: visible
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
            }
            ThemeIcon {
                visible: block.page.phase !== "connecting"
                iconName: block.page.phase === "open" ? "check" : "info"
            }
            Label {
                objectName: "sessionHead"
                text: block.page.sessionHead
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
        TextEdit {
            visible: block.page.openLine !== ""
            text: block.page.openLine
            readOnly: true
            selectByMouse: true
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            visible: block.page.openNoScreen
            text: qsTr("remote.openNoScreen")
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "sessionMessage"
            visible: block.page.message !== ""
            text: block.page.message
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Button {
            visible: block.page.identityChanged
            flat: true
            text: qsTr("identity.compare")
            onClicked: block.compare()
        }
        ColumnLayout {
            id: details
            property bool open: false
            visible: block.page.statusLines.length > 0
            spacing: 0
            Layout.fillWidth: true
            RemoteButton {
                flat: true
                text: qsTr("remote.details")
                iconName: details.open ? "arrowBack" : "menu"
                onClicked: details.open = !details.open
            }
            Repeater {
                model: details.open ? block.page.statusLines : []
                delegate: TextEdit {
                    required property string modelData
                    text: modelData
                    readOnly: true
                    selectByMouse: true
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    Layout.fillWidth: true
                }
            }
        }
    }
}

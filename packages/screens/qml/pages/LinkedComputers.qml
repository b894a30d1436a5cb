import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The computers linked to the signed-in account.
PageCard {
    id: card

    LinkedComputersState {
        id: logic
    }
    FirstFrame {
        window: card.Window.window
        onShown: logic.load()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        PageHeader {
            objectName: "linked"
            Layout.fillWidth: true
            title: qsTr("linked.title")
            subtitle: qsTr("linked.help")
            loading: logic.loading
            onRefresh: logic.load()
        }
        BusyIndicator {
            visible: !logic.loaded && logic.loading
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            objectName: "linkedNone"
            visible: logic.loaded && logic.rows.length === 0
            text: qsTr("linked.none")
            color: Theme.onSurfaceVariant
        }
        Repeater {
            model: logic.rows
            delegate: RowLayout {
                required property var modelData
                required property int index
                objectName: "linkedRow" + index
                Layout.fillWidth: true
                spacing: 12
                ThemeIcon {
                    iconName: "computer"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "linkedTitle" + index
                        text: modelData.title
                        color: Theme.onSurface
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "linkedSubtitle" + index
                        text: modelData.subtitle
                        color: Theme.onSurfaceVariant
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                }
                Presence {
                    online: modelData.online
                }
                ToolButton {
                    objectName: "linkedConnect" + index
                    icon.source: Theme.icon("connect")
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("book.connect")
                    onClicked: logic.connectTo(modelData.id)
                }
                ToolButton {
                    objectName: "linkedMore" + index
                    icon.source: Theme.icon("menu")
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("common.more")
                    onClicked: menu.open()
                    Menu {
                        id: menu
                        MenuItem {
                            objectName: "linkedCopyId" + index
                            text: qsTr("linked.copyId")
                            onTriggered: logic.copyId(modelData.id)
                        }
                        MenuItem {
                            objectName: "linkedCopyCommand" + index
                            text: qsTr("linked.copyCommand")
                            onTriggered: logic.copyCommand(modelData.id)
                        }
                    }
                }
            }
        }
    }
}

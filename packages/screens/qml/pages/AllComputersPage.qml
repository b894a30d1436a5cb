import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The administrator's list of every computer of the organisation's server.
Item {
    id: page

    AllComputersState {
        id: logic
    }
    FirstFrame {
        window: page.Window.window
        onShown: logic.load()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        PageHeader {
            objectName: "all"
            Layout.fillWidth: true
            title: qsTr("org.computers")
            loading: logic.loading
            onRefresh: logic.load()
        }
        Label {
            objectName: "allNone"
            visible: logic.loaded && logic.rows.length === 0
            text: qsTr("all.none")
            color: Theme.onSurfaceVariant
            Layout.alignment: Qt.AlignHCenter
        }
        ListView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: logic.rows
            spacing: 0
            delegate: ColumnLayout {
                id: row
                required property var modelData
                required property int index
                width: list.width
                spacing: 4
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        objectName: "allTitle" + row.index
                        text: row.modelData.title
                        font.weight: Font.DemiBold
                        color: Theme.onSurface
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Presence {
                        online: row.modelData.online
                    }
                    ToolButton {
                        objectName: "allMore" + row.index
                        icon.source: Theme.icon("menu")
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("common.more")
                        onClicked: moreMenu.open()
                        Menu {
                            id: moreMenu
                            MenuItem {
                                objectName: "allRename" + row.index
                                text: qsTr("book.rename")
                                onTriggered: logic.rename(row.modelData.id, row.modelData.name)
                            }
                            MenuItem {
                                objectName: "allRemove" + row.index
                                text: qsTr("book.remove")
                                onTriggered: logic.remove(row.modelData.id, row.modelData.name)
                            }
                        }
                    }
                }
                Label {
                    objectName: "allSubtitle" + row.index
                    text: row.modelData.subtitle
                    color: Theme.onSurfaceVariant
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Label {
                        text: qsTr("all.managedBy")
                        color: Theme.onSurfaceVariant
                        height: 32
                        verticalAlignment: Text.AlignVCenter
                    }
                    Label {
                        objectName: "allNobody" + row.index
                        visible: row.modelData.accounts.length === 0
                        text: qsTr("all.nobody")
                        color: Theme.onSurfaceVariant
                        height: 32
                        verticalAlignment: Text.AlignVCenter
                    }
                    Repeater {
                        model: row.modelData.accounts
                        delegate: Button {
                            required property var modelData
                            required property int index
                            objectName: "allAccount" + row.index + "_" + index
                            text: modelData.username + "  \u00d7"
                            font.capitalization: Font.MixedCase
                            flat: true
                            Material.background: Theme.secondaryContainer
                            ToolTip.visible: hovered
                            ToolTip.text: qsTr("all.unlink")
                            onClicked: logic.unlink(row.modelData.id, modelData.id, row.modelData.name, modelData.username)
                        }
                    }
                    Button {
                        objectName: "allLink" + row.index
                        visible: row.modelData.candidates.length > 0
                        text: qsTr("all.link")
                        icon.source: Theme.icon("add")
                        flat: true
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("all.linkTo")
                        onClicked: linkMenu.open()
                        Menu {
                            id: linkMenu
                            Repeater {
                                model: row.modelData.candidates
                                delegate: MenuItem {
                                    required property var modelData
                                    required property int index
                                    objectName: "allCandidate" + row.index + "_" + index
                                    text: modelData.username
                                    onTriggered: logic.link(row.modelData.id, modelData.id, row.modelData.name, modelData.username)
                                }
                            }
                        }
                    }
                }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 1
                    color: Theme.divider
                }
            }
        }
    }
}

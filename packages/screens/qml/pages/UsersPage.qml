import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The administrator's list of the organisation server's user accounts.
Item {
    id: page

    UsersState {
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
            objectName: "users"
            Layout.fillWidth: true
            title: qsTr("org.users")
            loading: logic.loading
            onRefresh: logic.load()
            extra: Button {
                objectName: "usersAdd"
                text: qsTr("users.add")
                icon.source: Theme.icon("add")
                flat: true
                onClicked: addDialog.start()
            }
        }
        ListView {
            id: list
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: logic.rows
            delegate: ColumnLayout {
                id: row
                required property var modelData
                required property int index
                width: list.width
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    ThemeIcon {
                        iconName: row.modelData.admin ? "shield" : "person"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "userTitle" + row.index
                            text: row.modelData.title
                            font.weight: Font.DemiBold
                            color: Theme.onSurface
                        }
                        Label {
                            objectName: "userSubtitle" + row.index
                            text: row.modelData.subtitle
                            color: Theme.onSurfaceVariant
                        }
                    }
                    ToolButton {
                        objectName: "userMore" + row.index
                        icon.source: Theme.icon("menu")
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("common.more")
                        onClicked: menu.open()
                        Menu {
                            id: menu
                            MenuItem {
                                objectName: "userPassword" + row.index
                                text: qsTr("users.setPassword")
                                onTriggered: logic.setPassword(row.modelData.id, row.modelData.username, row.modelData.own)
                            }
                            MenuItem {
                                objectName: "userAdmin" + row.index
                                text: row.modelData.admin ? qsTr("users.makeUser") : qsTr("users.makeAdmin")
                                onTriggered: logic.toggleAdmin(row.modelData.id, row.modelData.username, row.modelData.admin)
                            }
                            MenuItem {
                                objectName: "userDelete" + row.index
                                text: qsTr("users.delete")
                                enabled: !row.modelData.own
                                onTriggered: logic.remove(row.modelData.id, row.modelData.username)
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

    WindowDialog {
        id: addDialog
        objectName: "addUserDialog"
        modal: true
        width: Math.min(page.width - 48, 420)
        title: qsTr("users.addTitle")
        property bool admin: false

        function start() {
            nameField.text = ""
            passwordField.text = ""
            nameError.text = ""
            passwordError.text = ""
            admin = false
            open()
            nameField.forceActiveFocus()
        }
        function submit() {
            const n = logic.nameRule(nameField.text)
            const p = logic.passwordRule(passwordField.text)
            nameError.text = n === null ? "" : n
            passwordError.text = p === null ? "" : p
            if (n === null && p === null && logic.add(nameField.text, passwordField.text, admin)) close()
        }

        contentItem: ColumnLayout {
            spacing: 6
            FieldLabel { text: qsTr("signin.userName") }
            TextField {
                id: nameField
                objectName: "addUserName"
                Layout.fillWidth: true
            }
            Label {
                id: nameError
                objectName: "addUserNameError"
                visible: text !== ""
                color: Theme.error
                font.pixelSize: 12
            }
            FieldLabel { text: qsTr("signin.passwordLabelRule") }
            TextField {
                id: passwordField
                objectName: "addUserPassword"
                echoMode: TextInput.Password
                Layout.fillWidth: true
                onAccepted: addDialog.submit()
            }
            Label {
                id: passwordError
                objectName: "addUserPasswordError"
                visible: text !== ""
                color: Theme.error
                font.pixelSize: 12
            }
            ToggleTile {
                objectName: "addUserAdmin"
                Layout.fillWidth: true
                title: qsTr("account.admin")
                help: qsTr("users.adminHelp")
                checked: addDialog.admin
                onToggled: function(value) { addDialog.admin = value }
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "addUserCancel"
                text: qsTr("common.cancel")
                flat: true
                onClicked: addDialog.close()
            }
            Button {
                objectName: "addUserSubmit"
                text: qsTr("common.add")
                highlighted: true
                onClicked: addDialog.submit()
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The book of computers the user keeps: the server's, or the local one.
PageCard {
    id: card

    ComputerBookState {
        id: logic
    }
    FirstFrame {
        window: card.Window.window
        onShown: logic.load()
    }

    // Adding (entry null) or renaming an entry.
    function edit(entry) {
        bookDialog.entry = entry
        idField.text = entry ? logic.shownId(entry.id).replace(/[\u2066\u2069]/g, "") : ""
        nameField.text = entry ? entry.name : ""
        idError.text = ""
        nameError.text = ""
        bookDialog.open()
        if (entry) nameField.forceActiveFocus()
        else idField.forceActiveFocus()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        PageHeader {
            objectName: "book"
            Layout.fillWidth: true
            title: qsTr("book.title")
            subtitle: logic.local ? qsTr("book.local") : qsTr("book.help")
            loading: logic.loading
            onRefresh: logic.load()
        }
        Button {
            objectName: "bookAdd"
            text: qsTr("book.add")
            icon.source: Theme.icon("add")
            flat: true
            onClicked: card.edit(null)
        }
        Label {
            objectName: "bookEmpty"
            visible: logic.rows.length === 0 && !logic.loading
            text: qsTr("book.empty")
            color: Theme.onSurfaceVariant
        }
        Repeater {
            model: logic.rows
            delegate: RowLayout {
                required property var modelData
                required property int index
                Layout.fillWidth: true
                spacing: 12
                ThemeIcon {
                    iconName: "computer"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        objectName: "bookTitle" + index
                        text: modelData.title
                        color: Theme.onSurface
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "bookSubtitle" + index
                        text: modelData.subtitle
                        color: Theme.onSurfaceVariant
                        Layout.fillWidth: true
                    }
                }
                Button {
                    objectName: "bookConnect" + index
                    text: qsTr("book.connect")
                    flat: true
                    onClicked: logic.connectTo(modelData.id)
                }
                ToolButton {
                    objectName: "bookMore" + index
                    icon.source: Theme.icon("menu")
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("common.more")
                    onClicked: menu.open()
                    Menu {
                        id: menu
                        MenuItem {
                            objectName: "bookRename" + index
                            text: qsTr("book.rename")
                            onTriggered: card.edit(modelData)
                        }
                        MenuItem {
                            objectName: "bookCopy" + index
                            text: qsTr("linked.copyId")
                            onTriggered: logic.copyId(modelData.id)
                        }
                        MenuItem {
                            objectName: "bookRemove" + index
                            text: qsTr("book.remove")
                            onTriggered: logic.remove(modelData.id, modelData.name)
                        }
                    }
                }
            }
        }
    }

    WindowDialog {
        id: bookDialog
        objectName: "bookDialog"
        property var entry: null
        modal: true
        width: Math.min(card.Window.width - 48, 400)
        title: entry ? qsTr("book.renameTitle") : qsTr("book.addTitle")

        function save() {
            const idWhy = logic.idRule(idField.text)
            const nameWhy = logic.nameRule(nameField.text)
            idError.text = idWhy === null ? "" : idWhy
            nameError.text = nameWhy === null ? "" : nameWhy
            if (idWhy === null && nameWhy === null && logic.save(idField.text, nameField.text)) bookDialog.close()
        }

        contentItem: ColumnLayout {
            spacing: 6
            FieldLabel {
                text: qsTr("remote.partnerIdOnly")
            }
            TextField {
                id: idField
                objectName: "bookId"
                placeholderText: "123 456 789"
                readOnly: bookDialog.entry !== null
                Layout.fillWidth: true
                onAccepted: nameField.forceActiveFocus()
            }
            Label {
                id: idError
                objectName: "bookIdError"
                visible: text !== ""
                color: Theme.error
                font.pixelSize: 12
            }
            FieldLabel {
                text: qsTr("book.name")
            }
            TextField {
                id: nameField
                objectName: "bookName"
                placeholderText: qsTr("book.nameHint")
                Layout.fillWidth: true
                onAccepted: bookDialog.save()
            }
            Label {
                id: nameError
                objectName: "bookNameError"
                visible: text !== ""
                color: Theme.error
                font.pixelSize: 12
            }
        }
        footer: DialogButtonBox {
            Button {
                objectName: "bookCancel"
                text: qsTr("common.cancel")
                flat: true
                onClicked: bookDialog.close()
            }
            Button {
                objectName: "bookSave"
                text: qsTr("common.save")
                highlighted: true
                onClicked: bookDialog.save()
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// What the pages show over the window: the short message at the bottom
// and the shared dialogs, drawn from Common (which holds their state).
Item {
    id: overlays

    // The dialog asked for, or null.
    readonly property var request: Common.dialog

    // Each request starts from its own initial text.
    onRequestChanged: {
        if (request) {
            field.text = request.initial
            dialog.open()
            if (request.kind === "text") field.forceActiveFocus()
        } else {
            dialog.close()
        }
    }

    Component.onCompleted: if (request) dialog.open()

    Rectangle {
        id: snack
        objectName: "snackBar"
        visible: Common.message !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: Math.min(parent.width - 32, Math.max(240, snackText.implicitWidth + 32))
        height: snackText.implicitHeight + 28
        radius: 4
        color: Theme.inverseSurface
        z: 10

        Label {
            id: snackText
            objectName: "snackText"
            anchors.fill: parent
            anchors.margins: 14
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: Common.message
            color: Theme.inverseOnSurface
            wrapMode: Text.Wrap
            verticalAlignment: Text.AlignVCenter
        }
    }

    WindowDialog {
        id: dialog
        objectName: "commonDialog"
        modal: true
        width: Math.min(overlays.width - 48, 400)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        title: overlays.request ? overlays.request.title : ""
        // Escape, a tap outside: the same as Cancel (an answered request
        // is gone from Common already).
        onClosed: if (overlays.request) overlays.request.cancel()
        onOpened: if (overlays.request && overlays.request.kind === "text") field.forceActiveFocus()

        function submit() {
            const r = overlays.request
            if (!r) return
            if (r.kind === "confirm") r.answer(true)
            else if (!r.submit(field.text)) field.forceActiveFocus()
        }

        contentItem: ColumnLayout {
            spacing: 8
            Label {
                objectName: "dialogText"
                visible: overlays.request !== null && overlays.request.kind === "confirm"
                text: overlays.request ? overlays.request.text : ""
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            TextField {
                id: field
                objectName: "dialogField"
                visible: overlays.request !== null && overlays.request.kind === "text"
                placeholderText: overlays.request ? overlays.request.label : ""
                echoMode: overlays.request && overlays.request.secret ? TextInput.Password : TextInput.Normal
                Layout.fillWidth: true
                onAccepted: dialog.submit()
            }
            Label {
                objectName: "dialogError"
                visible: text !== ""
                text: overlays.request ? overlays.request.error : ""
                color: Theme.error
                font.pixelSize: 12
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        footer: DialogButtonBox {
            Button {
                objectName: "dialogCancel"
                text: qsTr("common.cancel")
                flat: true
                onClicked: overlays.request.cancel()
            }
            Button {
                objectName: "dialogOk"
                text: overlays.request && overlays.request.kind === "confirm" ? overlays.request.action
                                                                              : qsTr("common.ok")
                highlighted: true
                onClicked: dialog.submit()
            }
        }
    }
}

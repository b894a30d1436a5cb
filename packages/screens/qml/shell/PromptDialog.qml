import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// A controller asks to connect: who, from where, its identity's
// fingerprint and whether it is known. Accept or decline; any other close
// declines. Which prompt the answer goes to is the shell model's. Over
// the whole window in the theme's roles (WindowDialog): the window's
// overlay lies outside the root that sets them.
WindowDialog {
    id: root
    required property ShellModel model
    required property int promptId
    required property var prompt
    property bool accepting: false

    objectName: "promptDialog"
    modal: true
    closePolicy: Popup.CloseOnEscape
    width: Math.min(parent ? parent.width - 48 : 440, 440 + leftPadding + rightPadding)
    title: prompt.name ? I18n.fill(qsTr("prompt.title"), {name: prompt.name}) : qsTr("prompt.unnamed")

    onClosed: {
        model.dialogClosed(promptId, accepting)
        destroy()
    }

    Connections {
        target: root.model
        function onClosePrompt(id) { if (id === root.promptId) root.close() }
    }

    contentItem: ColumnLayout {
        spacing: 10
        Label {
            Layout.fillWidth: true
            text: qsTr("prompt.text")
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.preferredWidth: 110
                Layout.alignment: Qt.AlignTop
                text: qsTr("prompt.address")
                color: Theme.onSurfaceVariant
            }
            TextEdit {
                objectName: "promptAddress"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                text: root.prompt.address || ""
                color: Theme.onSurface
                font: Theme.bodyFont
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.preferredWidth: 110
                Layout.alignment: Qt.AlignTop
                text: qsTr("prompt.fingerprint")
                color: Theme.onSurfaceVariant
            }
            TextEdit {
                objectName: "promptFingerprint"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                text: root.model.fingerprintText(root.prompt.fingerprint || "")
                color: Theme.onSurface
                font.family: "monospace"
                font.pixelSize: Theme.bodyFont.pixelSize
            }
        }
        RowLayout {
            spacing: 8
            ThemeIcon {
                iconName: root.prompt.known ? "check" : "warning"
            }
            Label {
                Layout.fillWidth: true
                text: root.prompt.known ? qsTr("prompt.known") : qsTr("prompt.unknown")
                wrapMode: Text.Wrap
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "promptDecline"
            text: qsTr("prompt.decline")
            flat: true
            onClicked: root.close()
        }
        Button {
            objectName: "promptAccept"
            text: qsTr("prompt.accept")
            highlighted: true
            onClicked: {
                root.accepting = true
                root.close()
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The account page while nobody is signed in: one card whose mode says
// what it asks for (SignInFormState holds the mode and every rule).
Flickable {
    id: page
    contentHeight: card.implicitHeight + 32
    clip: true

    // Tests shorten the countdown's tick.
    property alias form: logic

    SignInFormState {
        id: logic
    }

    readonly property string mode: logic.mode
    readonly property bool pair: mode === "signIn" || mode === "create"

    PageCard {
        id: card
        x: Math.max(16, (page.width - width) / 2)
        y: 16
        width: Math.min(page.width - 32, 440)

        ColumnLayout {
            anchors.fill: parent
            spacing: 10

            Label {
                objectName: "signinTitle"
                text: mode === "signIn" ? (logic.onLink ? qsTr("signin.title")
                                                        : I18n.fill(qsTr("signin.titleOrg"), {server: logic.server}))
                    : mode === "create" ? qsTr("signin.createTitle")
                    : mode === "code" ? qsTr("twostep.title") : qsTr("forgot.title")
                font: Theme.titleFont
                color: Theme.onSurface
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Label {
                objectName: "signinHelp"
                text: pair ? (logic.onLink ? qsTr("signin.help") : qsTr("signin.helpOrg"))
                    : mode === "forgot" ? qsTr("forgot.help")
                    : mode === "reset" ? qsTr("forgot.codeHelp")
                    : I18n.fill(qsTr("twostep.sent"), {to: logic.sentTo})
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                visible: logic.onLink && pair
                spacing: 0
                Button {
                    objectName: "signinModeSignIn"
                    text: qsTr("signin.signIn")
                    checkable: true
                    checked: mode === "signIn"
                    enabled: !logic.busy
                    flat: mode !== "signIn"
                    onClicked: logic.go("signIn")
                }
                Button {
                    objectName: "signinModeCreate"
                    text: qsTr("signin.create")
                    checkable: true
                    checked: mode === "create"
                    enabled: !logic.busy
                    flat: mode !== "create"
                    onClicked: logic.go("create")
                }
            }
            Rectangle {
                visible: logic.message !== ""
                Layout.fillWidth: true
                implicitHeight: messageText.implicitHeight + 20
                radius: 8
                color: logic.messageError ? Theme.errorContainer : Theme.secondaryContainer
                Label {
                    id: messageText
                    objectName: "signinMessage"
                    anchors.fill: parent
                    anchors.margins: 10
                    text: logic.message
                    color: logic.messageError ? Theme.onErrorContainer : Theme.onSecondaryContainer
                    wrapMode: Text.Wrap
                }
            }

            FieldLabel {
                visible: mode === "code" || mode === "reset"
                text: qsTr("twostep.code")
            }
            TextField {
                id: codeField
                objectName: "signinCode"
                visible: mode === "code" || mode === "reset"
                text: logic.code
                onTextEdited: logic.code = text
                validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                maximumLength: 6
                inputMethodHints: Qt.ImhDigitsOnly
                horizontalAlignment: TextInput.AlignHCenter
                font.letterSpacing: 6
                Layout.fillWidth: true
                onAccepted: if (mode === "code") logic.submit()
            }

            FieldLabel {
                visible: mode !== "code" && mode !== "reset"
                text: logic.onLink ? qsTr("signin.email") : qsTr("signin.userName")
            }
            TextField {
                id: userField
                objectName: "signinUser"
                visible: mode !== "code" && mode !== "reset"
                text: logic.user
                onTextEdited: logic.user = text
                inputMethodHints: logic.onLink ? Qt.ImhEmailCharactersOnly : Qt.ImhNone
                Layout.fillWidth: true
                onAccepted: if (mode === "forgot") logic.submit()
            }

            FieldLabel {
                visible: mode !== "code" && mode !== "forgot"
                text: mode === "reset" ? qsTr("forgot.newPassword") : qsTr("signin.password")
            }
            RowLayout {
                visible: mode !== "code" && mode !== "forgot"
                Layout.fillWidth: true
                TextField {
                    objectName: "signinPassword"
                    text: logic.password
                    onTextEdited: logic.password = text
                    echoMode: logic.showPassword ? TextInput.Normal : TextInput.Password
                    Layout.fillWidth: true
                    onAccepted: if (mode === "signIn") logic.submit()
                }
                ToolButton {
                    objectName: "signinShow"
                    icon.source: Theme.icon(logic.showPassword ? "eyeOff" : "eye")
                    ToolTip.visible: hovered
                    ToolTip.text: logic.showPassword ? qsTr("common.hide") : qsTr("common.show")
                    onClicked: logic.showPassword = !logic.showPassword
                }
            }
            Label {
                visible: mode === "create" || mode === "reset"
                text: qsTr("signin.passwordRule")
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }

            FieldLabel {
                visible: mode === "create" || mode === "reset"
                text: qsTr("signin.again")
            }
            TextField {
                objectName: "signinAgain"
                visible: mode === "create" || mode === "reset"
                text: logic.again
                onTextEdited: logic.again = text
                echoMode: logic.showPassword ? TextInput.Normal : TextInput.Password
                Layout.fillWidth: true
                onAccepted: logic.submit()
            }

            Button {
                objectName: "signinSubmit"
                highlighted: true
                enabled: !logic.busy
                Layout.fillWidth: true
                text: mode === "signIn" ? (logic.busy ? qsTr("signin.signingIn") : qsTr("signin.signIn"))
                    : mode === "create" ? (logic.busy ? qsTr("signin.creating") : qsTr("signin.create"))
                    : mode === "forgot" ? qsTr("forgot.send")
                    : mode === "reset" ? qsTr("forgot.change") : qsTr("twostep.verify")
                onClicked: logic.submit()
            }

            RowLayout {
                Layout.fillWidth: true
                Button {
                    objectName: "signinBack"
                    visible: mode === "code" || mode === "reset" || mode === "forgot"
                    flat: true
                    enabled: !logic.busy
                    text: qsTr("common.back")
                    onClicked: logic.back()
                }
                Item { Layout.fillWidth: true }
                Button {
                    objectName: "signinResend"
                    visible: mode === "code" || mode === "reset"
                    flat: true
                    enabled: !logic.busy && logic.countdown === 0
                    text: logic.countdown >= 1 ? I18n.fill(qsTr("twostep.resendIn"), {n: logic.countdown})
                                               : qsTr("twostep.resend")
                    onClicked: logic.resend()
                }
                Button {
                    objectName: "signinForgot"
                    visible: mode === "signIn" && logic.onLink
                    flat: true
                    enabled: !logic.busy
                    text: qsTr("forgot.link")
                    onClicked: logic.go("forgot")
                }
                Label {
                    visible: mode === "signIn" && !logic.onLink
                    text: qsTr("signin.orgAccounts")
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Theme.divider
            }
            Label {
                text: logic.onLink ? qsTr("signin.privacy") : I18n.fill(qsTr("signin.serverNote"), {server: logic.server})
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Button {
                objectName: "signinChangeServer"
                flat: true
                text: qsTr("signin.changeServer")
                icon.source: Theme.icon("server")
                onClicked: logic.changeServer()
            }
        }
    }
}

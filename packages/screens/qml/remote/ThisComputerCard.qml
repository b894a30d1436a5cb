import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// This computer as a host: its id, its access password, the login code,
// whether others may connect, and the session open on it.
RemoteCard {
    id: card
    property RemotePageState page

    RemoteCardTitle {
        iconName: "computer"
        text: qsTr("host.title")
        Layout.fillWidth: true
        Layout.bottomMargin: 12
    }

    // Hosting unavailable: only the reason.
    RowLayout {
        visible: card.page.hostUnavailable !== ""
        spacing: 8
        Layout.fillWidth: true
        ThemeIcon {
            iconName: "warning"
        }
        Label {
            text: card.page.hostUnavailable
            wrapMode: Text.Wrap
            color: Theme.error
            Layout.fillWidth: true
        }
    }

    RowLayout {
        visible: card.page.hostUnavailable === ""
        spacing: 12
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            FieldLabel {
                text: qsTr("host.id")
            }
            RowLayout {
                spacing: 4
                Layout.minimumHeight: 40
                BusyIndicator {
                    visible: card.page.hostId === "" && card.page.hostIdSpinner
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                    Layout.rightMargin: 6
                }
                Label {
                    visible: card.page.hostId === ""
                    text: card.page.hostIdStatus
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                TextEdit {
                    objectName: "hostId"
                    visible: card.page.hostId !== ""
                    text: card.page.hostId
                    readOnly: true
                    selectByMouse: true
                    color: Theme.onSurface
                    font.pixelSize: 22
                    font.weight: Font.DemiBold
                    font.letterSpacing: 1.5
                }
                RemoteToolButton {
                    visible: card.page.hostId !== ""
                    iconName: "copy"
                    tip: qsTr("host.copyId")
                    onClicked: Common.copy(card.page.hostIdPlain(), qsTr("host.id"))
                }
            }
            FieldLabel {
                text: qsTr("host.password")
                Layout.topMargin: 12
            }
            RowLayout {
                spacing: 4
                TextEdit {
                    objectName: "hostPassword"
                    text: card.page.hostPasswordText
                    readOnly: true
                    selectByMouse: true
                    color: Theme.onSurface
                    font.pixelSize: 18
                    font.letterSpacing: 2
                }
                RemoteToolButton {
                    enabled: card.page.hostPasswordKnown
                    iconName: card.page.showHostPassword ? "eyeOff" : "eye"
                    tip: card.page.showHostPassword ? qsTr("common.hide") : qsTr("common.show")
                    onClicked: card.page.showHostPassword = !card.page.showHostPassword
                }
                RemoteToolButton {
                    objectName: "newPassword"
                    enabled: card.page.newPasswordEnabled
                    iconName: "refresh"
                    tip: card.page.newPasswordTip
                    onClicked: card.page.newPassword()
                }
            }
        }
        // The login code, once id and password are known (made then: its
        // picture and its larger view cost part of a frame).
        OnceShown {
            when: card.page.loginQr !== ""
            Layout.alignment: Qt.AlignTop
            sourceComponent: LoginQr {
                objectName: "loginQr"
                code: card.page.loginQr
                shown: card.page.showHostPassword
                onReveal: card.page.showHostPassword = true
            }
        }
    }

    ToggleTile {
        objectName: "allow"
        visible: card.page.hostUnavailable === ""
        title: qsTr("host.allow")
        switchFirst: true
        dense: true
        padding: 0
        checked: card.page.allow
        enabled: card.page.allowEnabled
        onToggled: (value) => card.page.setAllow(value)
        Layout.topMargin: 4
        Layout.fillWidth: true
    }

    OnceShown {
        when: card.page.hostUnavailable === "" && card.page.incomingBanner !== ""
        Layout.topMargin: 8
        Layout.fillWidth: true
        sourceComponent: RowLayout {
            spacing: 8
            ThemeIcon {
                iconName: "link"
            }
            Label {
                text: card.page.incomingBanner
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            Button {
                flat: true
                text: qsTr("incoming.end")
                onClicked: card.page.endIncoming()
            }
        }
    }
    Label {
        visible: card.page.hostUnavailable === "" && card.page.hostEnded !== ""
        text: card.page.hostEnded
        wrapMode: Text.Wrap
        Layout.topMargin: 8
        Layout.fillWidth: true
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The connection tab of the settings: the current server, the way back to
// the link service, and the choice of an organisation's server.
Flickable {
    id: page
    contentHeight: column.implicitHeight + 32
    clip: true

    ConnectionSettingsState {
        id: logic
        onFieldsCleared: {
            addressField.text = ""
            pinField.text = ""
        }
    }

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: page.width - 32
        spacing: 16

        // The current server.
        PageCard {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                spacing: 16
                ThemeIcon {
                    iconName: logic.onLink ? "link" : "server"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 4
                    Label {
                        objectName: "connCurrentTitle"
                        text: logic.onLink ? qsTr("conn.link")
                                           : I18n.fill(qsTr("conn.org"), {address: logic.address})
                        font.weight: Font.DemiBold
                        color: Theme.onSurface
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "connLinkHelp"
                        visible: logic.onLink
                        text: I18n.fill(qsTr("conn.linkHelp"), {server: logic.linkHost})
                        color: Theme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    TextEdit {
                        objectName: "connCurrentPin"
                        visible: !logic.onLink
                        readOnly: true
                        selectByMouse: true
                        text: logic.pinGrouped === "" ? "" : I18n.fill(qsTr("conn.pin"), {pin: logic.pinGrouped})
                        color: Theme.onSurfaceVariant
                        font.family: "monospace"
                        wrapMode: Text.WrapAnywhere
                        Layout.fillWidth: true
                    }
                }
                ThemeIcon {
                    objectName: "connLinkCheck"
                    visible: logic.onLink
                    iconName: "check"
                    color: Theme.primary
                }
            }
        }

        Button {
            objectName: "connBackToLink"
            visible: !logic.onLink
            enabled: !logic.busy
            flat: true
            text: qsTr("conn.backToLink")
            icon.source: Theme.icon("link")
            onClicked: logic.useLink()
        }

        // The choice of an organisation's server.
        PageCard {
            Layout.fillWidth: true
            ColumnLayout {
                anchors.fill: parent
                spacing: 8
                Label {
                    text: logic.onLink ? qsTr("conn.orgTitle") : qsTr("conn.otherOrgTitle")
                    font.weight: Font.DemiBold
                    font.pixelSize: 16
                    color: Theme.onSurface
                }
                Label {
                    text: qsTr("conn.orgHelp")
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                FieldLabel {
                    text: qsTr("conn.address")
                }
                TextField {
                    id: addressField
                    objectName: "connAddress"
                    placeholderText: "192.168.1.10"
                    Layout.fillWidth: true
                    onAccepted: logic.useOrg(addressField.text, pinField.text)
                }
                Label {
                    text: qsTr("conn.addressHelp")
                    font.pixelSize: 12
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                FieldLabel {
                    text: qsTr("conn.pinLabel")
                }
                TextField {
                    id: pinField
                    objectName: "connPin"
                    font.family: "monospace"
                    Layout.fillWidth: true
                    onAccepted: logic.useOrg(addressField.text, pinField.text)
                }
                Label {
                    text: qsTr("conn.pinHelp")
                    font.pixelSize: 12
                    color: Theme.onSurfaceVariant
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                Button {
                    objectName: "connConnect"
                    enabled: !logic.busy
                    text: logic.busy ? qsTr("conn.connecting") : qsTr("conn.connect")
                    icon.source: Theme.icon("connect")
                    onClicked: logic.useOrg(addressField.text, pinField.text)
                }
            }
        }
    }
}

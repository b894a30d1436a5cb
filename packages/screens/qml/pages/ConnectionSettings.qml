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
        Pane {
            Layout.fillWidth: true
            Material.elevation: 1
            Material.background: Theme.surfaceContainerLow
            RowLayout {
                anchors.fill: parent
                spacing: 16
                Image {
                    source: Theme.icon(logic.onLink ? "link" : "server")
                    sourceSize.width: 24
                    sourceSize.height: 24
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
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
                Label {
                    objectName: "connLinkCheck"
                    visible: logic.onLink
                    text: "\u2713"
                    font.pixelSize: 22
                    color: Theme.primary
                }
            }
        }

        Button {
            objectName: "connBackToLink"
            visible: !logic.onLink
            enabled: !logic.busy
            flat: false
            Material.background: "transparent"
            text: qsTr("conn.backToLink")
            icon.source: Theme.icon("link")
            onClicked: logic.useLink()
        }

        // The choice of an organisation's server.
        Pane {
            Layout.fillWidth: true
            Material.elevation: 1
            Material.background: Theme.surfaceContainerLow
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
                Label {
                    text: qsTr("conn.address").toUpperCase()
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.8
                    color: Theme.onSurfaceVariant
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
                Label {
                    text: qsTr("conn.pinLabel").toUpperCase()
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    font.letterSpacing: 0.8
                    color: Theme.onSurfaceVariant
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

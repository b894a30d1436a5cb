import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The form that controls another computer: its id or address, its
// password, connect, the recent targets and the attempt's state.
RemoteCard {
    id: card
    property RemotePageState page
    signal scan()
    signal compare()
    function focusPassword() { password.forceActiveFocus() }
    // The first field takes the keys when the page is shown.
    function focusPartner() { partner.forceActiveFocus() }

    RemoteCardTitle {
        iconName: "screen"
        text: qsTr("remote.controlTitle")
        Layout.fillWidth: true
        Layout.bottomMargin: 12
    }

    RowLayout {
        Layout.fillWidth: true
        FieldLabel {
            text: qsTr("remote.partnerIdLabel")
            Layout.fillWidth: true
        }
        RemoteToolButton {
            enabled: !card.page.busy
            iconName: "qrScan"
            tip: qsTr("qr.scan")
            onClicked: card.scan()
        }
    }
    TextField {
        id: partner
        objectName: "partner"
        enabled: !card.page.busy
        text: card.page.partner
        onTextEdited: card.page.partner = text
        placeholderText: "123 456 789"
        LayoutMirroring.enabled: false
        horizontalAlignment: TextInput.AlignLeft
        leftPadding: 40
        ThemeIcon {
            iconName: "computer"
            x: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        Keys.onReturnPressed: password.forceActiveFocus()
        Keys.onEnterPressed: password.forceActiveFocus()
        Layout.fillWidth: true
    }

    FieldLabel {
        text: qsTr("host.password")
        Layout.topMargin: 12
    }
    TextField {
        id: password
        objectName: "password"
        enabled: !card.page.busy
        text: card.page.password
        onTextEdited: card.page.password = text
        echoMode: card.page.showPassword ? TextInput.Normal : TextInput.Password
        passwordCharacter: "\u2022"
        placeholderText: qsTr("remote.passwordHint")
        leftPadding: 40
        rightPadding: 44
        ThemeIcon {
            iconName: "key"
            x: 12
            anchors.verticalCenter: parent.verticalCenter
        }
        RemoteToolButton {
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            enabled: !card.page.busy
            iconName: card.page.showPassword ? "eyeOff" : "eye"
            tip: card.page.showPassword ? qsTr("common.hide") : qsTr("common.show")
            onClicked: card.page.showPassword = !card.page.showPassword
        }
        Keys.onReturnPressed: card.page.connect()
        Keys.onEnterPressed: card.page.connect()
        Layout.fillWidth: true
    }
    Label {
        visible: card.page.signedIn
        text: qsTr("remote.passwordOwn")
        font.pixelSize: 12
        color: Theme.onSurfaceVariant
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }

    RowLayout {
        spacing: 8
        Layout.topMargin: 16
        Layout.fillWidth: true
        RemoteButton {
            objectName: "connect"
            enabled: !card.page.busy
            highlighted: true
            iconName: "connect"
            text: qsTr("remote.control")
            onClicked: card.page.connect()
            Layout.fillWidth: true
        }
        // Parts shown only now and then are made when first shown: the
        // page comes up sooner.
        OnceShown {
            when: card.page.busy
            sourceComponent: Button {
                flat: true
                text: card.page.phase === "open" ? qsTr("remote.end") : qsTr("remote.stop")
                onClicked: card.page.end()
            }
        }
    }

    FieldLabel {
        visible: card.page.chips.length > 0
        text: qsTr("remote.recent")
        Layout.topMargin: 16
        Layout.bottomMargin: 6
    }
    Flow {
        visible: card.page.chips.length > 0
        spacing: 6
        Layout.fillWidth: true
        Repeater {
            model: card.page.chips
            delegate: RemoteButton {
                required property var modelData
                enabled: !card.page.busy
                flat: true
                iconName: modelData.book ? "book" : "history"
                iconSize: 16
                text: modelData.label
                tip: modelData.tooltip
                onClicked: card.page.pick(modelData.target)
                rightPadding: modelData.removable ? 36 : 12
                RemoteToolButton {
                    visible: modelData.removable
                    enabled: !card.page.busy
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "close"
                    iconSize: 16
                    tip: qsTr("book.remove")
                    onClicked: card.page.removeRecent(modelData.target)
                }
            }
        }
    }

    OnceShown {
        when: card.page.phase !== "idle"
        Layout.topMargin: 16
        Layout.fillWidth: true
        sourceComponent: RemoteSessionState {
            objectName: "sessionState"
            page: card.page
            onCompare: card.compare()
        }
    }
}

import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Dialogs
import Belvantor.App

// The remote page: this computer's card and the control card, or the
// session view while a session shows its screen.
Item {
    id: page

    RemotePageState {
        id: state
        onNotify: (text) => snack.say(text)
        onFocusPassword: control.focusPassword()
    }

    Component.onCompleted: {
        control.focusPartner()
        if (state.takeConnectRequest())
            Qt.callLater(() => state.connect())
    }

    Flickable {
        id: scroller
        visible: !state.screenShown
        anchors.fill: parent
        contentWidth: width
        contentHeight: cards.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        GridLayout {
            id: cards
            readonly property bool wide: page.width >= 640
            readonly property real tall: wide ? Math.max(hostCard.implicitHeight, control.implicitHeight,
                                                         page.height - 32) : -1
            x: 16
            y: 16
            width: scroller.width - 32
            columns: wide ? 2 : 1
            columnSpacing: 16
            rowSpacing: 16
            readonly property real cell: wide ? (width - columnSpacing) / 2 : width

            ThisComputerCard {
                id: hostCard
                objectName: "hostCard"
                page: state
                Layout.fillWidth: true
                Layout.preferredWidth: cards.cell
                Layout.preferredHeight: cards.tall
                Layout.alignment: Qt.AlignTop
            }
            RemoteControlCard {
                id: control
                objectName: "controlCard"
                page: state
                Layout.fillWidth: true
                Layout.preferredWidth: cards.cell
                Layout.preferredHeight: cards.tall
                Layout.alignment: Qt.AlignTop
                onScan: pictures.open()
                onCompare: page.askIdentity()
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: state.screenShown
        source: "RemoteScreenView.qml"
        onLoaded: item.page = state
    }

    function askIdentity() {
        const q = state.identityQuestion()
        if (!q.title)
            return
        identity.title = q.title
        identity.text = q.text
        identity.accept = q.accept
        identity.now = q.now
        identity.open()
    }

    // The identity dialog: yes connects again with the whole new identity.
    Dialog {
        id: identity
        property string text
        property string accept
        property string now
        anchors.centerIn: parent
        modal: true
        standardButtons: Dialog.Cancel
        Label {
            objectName: "identityText"
            text: identity.text
            wrapMode: Text.Wrap
            width: Math.min(page.width - 96, 480)
        }
        footer: DialogButtonBox {
            Button {
                text: identity.accept
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
            Button {
                text: qsTr("common.cancel")
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        onAccepted: state.connect(now)
    }

    FileDialog {
        id: pictures
        nameFilters: ["Pictures (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"]
        onAccepted: state.scanFile(selectedFile)
    }

    // Short messages at the bottom, 4 s; a new one replaces the shown one.
    ToolTip {
        id: snack
        function say(t) {
            text = t
            open()
        }
        objectName: "snack"
        x: (page.width - width) / 2
        y: page.height - height - 16
        timeout: 4000
    }
}

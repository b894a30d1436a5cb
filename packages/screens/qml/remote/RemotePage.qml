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
        onNotify: (text) => Common.show(text)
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
                onScan: {
                    pictures.active = true
                    pictures.item.open()
                }
                onCompare: state.askIdentity()
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: state.screenShown
        source: "RemoteScreenView.qml"
        onLoaded: item.page = state
    }

    // The file dialog is made when first asked for, then kept.
    Loader {
        id: pictures
        active: false
        sourceComponent: FileDialog {
            nameFilters: ["Pictures (*.png *.jpg *.jpeg *.bmp *.gif *.webp)"]
            onAccepted: state.scanFile(selectedFile)
        }
    }
}

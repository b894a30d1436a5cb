import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Belvantor.App

// The login code of this computer: 120 by 120, hidden behind a blur with
// an eye badge until revealed; shown, a tap opens it larger in a dialog.
Item {
    id: root
    property string code
    property bool shown: false
    // Asked to show the code (and the password with it).
    signal reveal()

    implicitWidth: 120
    implicitHeight: 120

    function tap() {
        if (shown)
            larger.open()
        else
            reveal()
    }

    Accessible.role: Accessible.Button
    Accessible.name: qsTr("qr.code")
    Accessible.focusable: true
    Accessible.onPressAction: tap()
    activeFocusOnTab: true
    Keys.onSpacePressed: tap()
    Keys.onReturnPressed: tap()

    QrImage {
        anchors.fill: parent
        text: root.code
        blurred: !root.shown
    }

    Rectangle {
        visible: !root.shown
        anchors.centerIn: parent
        width: Theme.iconSize + 16
        height: width
        radius: width / 2
        color: Qt.rgba(Theme.surface.r, Theme.surface.g, Theme.surface.b, 0.85)

        ThemeIcon {
            anchors.centerIn: parent
            iconName: "eye"
            color: Theme.onSurface
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.tap()
    }

    ToolTip.visible: area.containsMouse && !larger.visible
    ToolTip.delay: 500
    ToolTip.text: root.shown ? qsTr("qr.larger") : qsTr("qr.show")

    Popup {
        id: larger
        objectName: "larger"
        parent: Overlay.overlay
        // Outside the root, where the theme is set on the style.
        Material.theme: Theme.dark ? Material.Dark : Material.Light
        Material.background: Theme.surfaceContainerHigh
        Material.foreground: Theme.onSurface
        anchors.centerIn: parent
        modal: true
        padding: 20
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        background: Rectangle {
            radius: 12
            color: Theme.surfaceContainerHigh
            border.width: Theme.cardBorderWidth
            border.color: Theme.cardBorder
        }

        contentItem: Column {
            spacing: 12
            QrImage {
                width: 300
                height: 300
                text: root.code
            }
            Text {
                width: 300
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTr("qr.hint")
                font: Theme.bodyFont
                color: Theme.onSurface
            }
        }
    }
}

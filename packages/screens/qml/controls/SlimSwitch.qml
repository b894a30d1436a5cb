import QtQuick
import Belvantor.App

// A compact on/off switch of 38 by 21: the thumb at the end side when on,
// at the start side when off (mirrored right to left). Without a handler
// of `toggled` it is disabled and drawn at 45 % opacity.
ToggleBase {
    id: root
    readonly property bool active: enabled && hasAction
    readonly property bool mirrored: LayoutMirroring.enabled

    implicitWidth: 38
    implicitHeight: 21
    opacity: active ? 1 : 0.45
    activeFocusOnTab: active

    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.ignored: false
    Accessible.onToggleAction: flip()
    Accessible.onPressAction: flip()

    Keys.onSpacePressed: flip()

    Rectangle {
        id: track
        width: 38
        height: 21
        anchors.centerIn: parent
        radius: height / 2
        border.width: 1
        color: root.checked ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.16) : Theme.surfaceContainerHighest
        border.color: root.checked ? Theme.primary : Theme.outlineVariant
        Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.Linear } }
        Behavior on border.color { ColorAnimation { duration: 180; easing.type: Easing.Linear } }

        Rectangle {
            id: thumb
            width: 15
            height: 15
            radius: 7.5
            y: 3
            x: root.checked !== root.mirrored ? track.width - 3 - width : 3
            color: root.checked ? Theme.primary : Theme.onSurfaceVariant
            Behavior on x { NumberAnimation { duration: 180; easing.type: Easing.Linear } }
            Behavior on color { ColorAnimation { duration: 180; easing.type: Easing.Linear } }
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: root.active
        cursorShape: Qt.PointingHandCursor
        onClicked: root.flip()
    }

    Rectangle {
        // The keyboard focus ring.
        anchors.fill: track
        anchors.margins: -2
        radius: height / 2
        color: "transparent"
        border.width: 2
        border.color: Theme.primary
        visible: root.activeFocus
    }
}

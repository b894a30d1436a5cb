import QtQuick
import QtQuick.Layouts
import Belvantor.App

// One list row of an on/off setting: an icon (or, with `switchFirst`, the
// switch) before the title and its help line, the switch at the end
// otherwise. The row acts exactly when `toggled` is handled, and a tap
// anywhere on it does what a tap on the switch does.
ToggleBase {
    id: root
    property string title
    property string help
    property string iconName
    property bool switchFirst: false
    property bool dense: false
    // The row's inner margin at its sides.
    property real padding: 16
    readonly property bool active: enabled && hasAction

    implicitWidth: row.implicitWidth + 2 * padding
    implicitHeight: Math.max(dense ? 40 : 52, row.implicitHeight + (dense ? 8 : 16))

    Accessible.role: Accessible.CheckBox
    Accessible.name: title
    Accessible.description: help
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onToggleAction: flip()
    Accessible.onPressAction: flip()

    MouseArea {
        anchors.fill: parent
        enabled: root.active
        cursorShape: Qt.PointingHandCursor
        onClicked: root.flip()
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: root.padding
        anchors.rightMargin: root.padding
        spacing: 16

        SlimSwitch {
            visible: root.switchFirst
            checked: root.checked
            enabled: root.active
            onToggled: root.flip()
        }
        ThemeIcon {
            visible: !root.switchFirst && root.iconName !== ""
            iconName: root.iconName
            Layout.preferredWidth: Theme.iconSize
            Layout.preferredHeight: Theme.iconSize
            opacity: root.active ? 1 : 0.6
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: root.title
                font: Theme.bodyFont
                lineHeight: Theme.bodyLineHeight
                color: Theme.onSurface
                wrapMode: Text.Wrap
                opacity: root.active ? 1 : 0.6
            }
            Text {
                Layout.fillWidth: true
                visible: root.help !== ""
                text: root.help
                font.family: Theme.bodyFont.family
                font.pixelSize: 12
                font.letterSpacing: 0.1
                lineHeight: Theme.bodyLineHeight
                color: Theme.onSurfaceVariant
                wrapMode: Text.Wrap
            }
        }
        SlimSwitch {
            visible: !root.switchFirst
            checked: root.checked
            enabled: root.active
            onToggled: root.flip()
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Belvantor.App

// A card row: a title, a selectable value under it, and an optional
// button at its end.
RowLayout {
    id: root
    property string title
    property string value
    property string buttonText
    property string buttonIcon
    property string buttonTip
    signal pressed()
    Layout.fillWidth: true
    Layout.margins: 12
    spacing: 12

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            text: root.title
        }
        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            text: root.value
            color: Theme.onSurfaceVariant
            font: Theme.bodyFont
        }
    }
    Button {
        objectName: root.objectName + "Button"
        visible: root.buttonText !== ""
        text: root.buttonText
        flat: true
        onClicked: root.pressed()
    }
    ToolButton {
        objectName: root.objectName + "Open"
        visible: root.buttonIcon !== ""
        icon.source: root.buttonIcon !== "" ? Theme.icon(root.buttonIcon) : ""
        icon.width: Theme.iconSize
        icon.height: Theme.iconSize
        ToolTip.visible: hovered
        ToolTip.text: root.buttonTip
        onClicked: root.pressed()
    }
}

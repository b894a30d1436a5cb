import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The head of a list: its title, an optional extra control, and a refresh
// button disabled while the list loads.
RowLayout {
    id: header
    property string title
    property string subtitle
    property bool loading: false
    property alias extra: extraSlot.data
    signal refresh()

    spacing: 8
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        Label {
            text: header.title
            font: Theme.titleFont
            color: Theme.onSurface
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
        Label {
            visible: header.subtitle !== ""
            text: header.subtitle
            color: Theme.onSurfaceVariant
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Item {
        id: extraSlot
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
    ToolButton {
        objectName: header.objectName + "Refresh"
        enabled: !header.loading
        icon.source: Theme.icon("refresh")
        ToolTip.visible: hovered
        ToolTip.text: qsTr("common.refresh")
        onClicked: header.refresh()
    }
}

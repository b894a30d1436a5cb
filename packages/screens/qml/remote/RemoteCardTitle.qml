import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// A card's title row: its icon, a gap of 10 and the title.
RowLayout {
    property string iconName
    property string text
    spacing: 10
    Image {
        source: Theme.icon(parent.iconName)
        sourceSize: Qt.size(20, 20)
        Layout.preferredWidth: 20
        Layout.preferredHeight: 20
    }
    Label {
        text: parent.text
        font.pixelSize: 18
        font.weight: Font.Medium
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
}

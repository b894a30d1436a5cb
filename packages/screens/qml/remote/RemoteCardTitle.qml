import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// A card's title row: its icon, a gap of 10 and the title.
RowLayout {
    property string iconName
    property string text
    spacing: 10
    ThemeIcon {
        iconName: parent.iconName
        Layout.preferredWidth: Theme.iconSize
        Layout.preferredHeight: Theme.iconSize
    }
    Label {
        text: parent.text
        font: Theme.titleFont
        elide: Text.ElideRight
        Layout.fillWidth: true
    }
}

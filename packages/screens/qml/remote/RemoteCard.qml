import QtQuick
import QtQuick.Layouts
import Belvantor.App

// The surface of the page's two cards: a column with a margin of 16.
Rectangle {
    default property alias content: column.data
    implicitHeight: column.implicitHeight + 32
    color: Theme.surfaceContainerLow
    radius: Theme.cardRadius
    border.width: Theme.cardBorderWidth
    border.color: Theme.cardBorder
    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: parent.width - 32
        spacing: 0
    }
}

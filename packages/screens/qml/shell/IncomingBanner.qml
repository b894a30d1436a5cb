import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// While a controller is connected to this computer: who it is, and the
// button that ends the session.
Pane {
    id: root
    required property ShellModel model
    visible: model.bannerShown
    padding: 8
    leftPadding: 16
    rightPadding: 16
    Material.background: Theme.tertiaryContainer

    RowLayout {
        anchors.fill: parent
        spacing: 12
        ThemeIcon {
            iconName: "screen"
            color: Theme.onTertiaryContainer
        }
        Label {
            objectName: "bannerText"
            Layout.fillWidth: true
            text: I18n.fill(qsTr("incoming.banner"), {name: root.model.bannerName, address: root.model.bannerAddress})
            color: Theme.onTertiaryContainer
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        Button {
            objectName: "bannerEnd"
            text: qsTr("incoming.end")
            highlighted: true
            Material.elevation: 0
            onClicked: App.state.incoming.endSession()
        }
    }
}

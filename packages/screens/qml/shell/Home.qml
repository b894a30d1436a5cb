import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Belvantor.App

// The one screen: the top bar, the incoming banner while a controller is
// connected, the page of the state's section (built afresh when its key
// changes) and the status line; a dialog for every new prompt.
Item {
    id: home
    ShellModel {
        id: shell
        onOpenPrompt: (id, prompt) => promptDialog.createObject(home, {model: shell, promptId: id, prompt: prompt}).open()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Loader {
            objectName: "topBar"
            Layout.fillWidth: true
            source: "qrc:/qt/qml/Belvantor/App/TopBar.qml"
        }
        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: Theme.divider
        }
        IncomingBanner {
            Layout.fillWidth: true
            model: shell
        }
        Loader {
            id: page
            objectName: "page"
            Layout.fillWidth: true
            Layout.fillHeight: true
            readonly property string key: shell.pageKey
            source: "qrc:/qt/qml/Belvantor/App/" + shell.page + ".qml"
            // A new key drops the page's own state: the page is made anew.
            onKeyChanged: { active = false; active = true }
        }
        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: Theme.divider
        }
        StatusLine {
            Layout.fillWidth: true
            model: shell
        }
    }

    Component {
        id: promptDialog
        PromptDialog {}
    }
}

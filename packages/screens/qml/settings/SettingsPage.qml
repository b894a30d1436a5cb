import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Belvantor.App

// The settings: general, this computer, the connection, notifications,
// the organisation (for its administrators) and advanced.
Item {
    id: page
    readonly property var state: App.state
    SettingsModel {
        id: settings
    }

    readonly property var entries: ({
        general: {key: "general", icon: "settings", label: "settings.general"},
        computer: {key: "computer", icon: "computer", label: "settings.computer"},
        connection: {key: "connection", icon: "server", label: "settings.connection"},
        notifications: {key: "notifications", icon: "bell", label: "settings.notifications"},
        organization: {key: "organization", icon: "account", label: "settings.organization"},
        advanced: {key: "advanced", icon: "folder", label: "settings.advanced"}
    })

    PageTabs {
        anchors.fill: parent
        tabs: settings.tabs.map(k => page.entries[k])
        current: settings.firstTab

        Repeater {
            model: settings.tabs
            TabBody {
                required property string modelData
                sourceComponent: ({general: general, computer: computer, connection: connection,
                                   notifications: notifications, organization: organization,
                                   advanced: advanced})[modelData]
            }
        }
    }

    Component {
        id: general
        PageBody {
            SettingsCard {
                ToggleTile {
                    objectName: "checkUpdates"
                    Layout.fillWidth: true
                    title: qsTr("settings.checkUpdates")
                    help: qsTr("settings.checkUpdatesHelp")
                    iconName: "download"
                    checked: page.state.checkUpdates
                    onToggled: value => page.state.update({checkUpdates: value})
                }
            }
        }
    }

    Component {
        id: computer
        PageBody {
            SettingsCard {
                ToggleTile {
                    objectName: "allowAtStart"
                    Layout.fillWidth: true
                    title: qsTr("settings.allowAtStart")
                    help: qsTr("settings.allowAtStartHelp")
                    iconName: "power"
                    checked: page.state.allowAtStart
                    onToggled: value => page.state.update({allowAtStart: value})
                }
                // Always on: the owner of this computer is always asked.
                ToggleTile {
                    objectName: "ask"
                    Layout.fillWidth: true
                    title: qsTr("settings.ask")
                    help: qsTr("settings.askHelp")
                    iconName: "shield"
                    checked: true
                }
                ValueRow {
                    objectName: "nameRow"
                    title: qsTr("settings.name")
                    value: page.state.shownName
                    buttonText: qsTr("common.change")
                    onPressed: settings.rename()
                }
            }
            SectionHeading {
                text: qsTr("settings.password")
            }
            SettingsCard {
                inset: 12
                // Two parts, exactly one chosen: the stored setting's.
                RowLayout {
                    spacing: 0
                    Button {
                        objectName: "temporary"
                        text: qsTr("settings.temporary")
                        checked: !settings.fixed
                        flat: !checked
                        highlighted: checked
                        onClicked: if (settings.fixed) settings.chooseTemporary()
                    }
                    Button {
                        objectName: "fixed"
                        text: qsTr("settings.fixed")
                        checked: settings.fixed
                        flat: !checked
                        highlighted: checked
                        onClicked: if (!settings.fixed) settings.chooseFixed()
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: settings.fixed ? qsTr("settings.fixedHelp") : qsTr("settings.temporaryHelp")
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.onSurfaceVariant
                }
                Button {
                    objectName: "fixedChange"
                    visible: settings.fixed
                    text: qsTr("settings.fixedChange")
                    flat: true
                    onClicked: settings.chooseFixed()
                }
            }
        }
    }

    Component {
        id: connection
        PageBody {
            Loader {
                Layout.fillWidth: true
                source: "qrc:/qt/qml/Belvantor/App/ConnectionSettings.qml"
            }
        }
    }

    Component {
        id: notifications
        PageBody {
            SettingsCard {
                ToggleTile {
                    objectName: "notifySessions"
                    Layout.fillWidth: true
                    title: qsTr("notify.sessions")
                    help: qsTr("notify.sessionsHelp")
                    iconName: "screen"
                    checked: page.state.notifySessions
                    onToggled: value => page.state.setNotify(value, null, null)
                }
                ToggleTile {
                    objectName: "notifyNews"
                    Layout.fillWidth: true
                    title: qsTr("notify.news")
                    help: qsTr("notify.newsHelp")
                    iconName: "bell"
                    checked: page.state.notifyNews
                    onToggled: value => page.state.setNotify(null, value, null)
                }
                ToggleTile {
                    objectName: "notifyAccount"
                    Layout.fillWidth: true
                    title: qsTr("notify.account")
                    help: qsTr("notify.accountHelp")
                    iconName: "account"
                    checked: page.state.notifyAccount
                    onToggled: value => page.state.setNotify(null, null, value)
                }
            }
            Label {
                objectName: "notifyNote"
                Layout.fillWidth: true
                text: settings.notifyNote
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Theme.onSurfaceVariant
            }
        }
    }

    Component {
        id: organization
        ColumnLayout {
            id: org
            property bool users: true
            spacing: 8
            RowLayout {
                Layout.margins: 16
                spacing: 0
                Button {
                    objectName: "orgUsers"
                    text: qsTr("org.users")
                    highlighted: org.users
                    flat: !org.users
                    onClicked: org.users = true
                }
                Button {
                    objectName: "orgComputers"
                    text: qsTr("org.computers")
                    highlighted: !org.users
                    flat: org.users
                    onClicked: org.users = false
                }
            }
            Loader {
                Layout.fillWidth: true
                Layout.fillHeight: true
                source: org.users ? "qrc:/qt/qml/Belvantor/App/UsersPage.qml"
                                     : "qrc:/qt/qml/Belvantor/App/AllComputersPage.qml"
            }
        }
    }

    Component {
        id: advanced
        PageBody {
            SectionHeading {
                text: qsTr("advanced.folders")
            }
            SettingsCard {
                Repeater {
                    model: [
                        {name: "settingsFolder", title: "advanced.settingsFolder", path: settings.settingsFolder},
                        {name: "coreFolder", title: "advanced.coreFolder", path: settings.coreFolder},
                        {name: "logFolder", title: "advanced.logFolder", path: settings.logFolder}
                    ]
                    ValueRow {
                        required property var modelData
                        objectName: modelData.name
                        title: qsTr(modelData.title)
                        value: modelData.path !== "" ? modelData.path : "\u2026"
                        buttonIcon: "folder"
                        buttonTip: qsTr("advanced.open")
                        onPressed: settings.openFolder(modelData.path)
                    }
                }
            }
            SectionHeading {
                text: qsTr("advanced.versions")
            }
            SettingsCard {
                ValueRow {
                    objectName: "appVersion"
                    title: qsTr("advanced.appVersion")
                    value: settings.appVersion
                }
                ValueRow {
                    objectName: "coreVersion"
                    title: qsTr("advanced.coreVersion")
                    value: settings.coreVersion
                }
                ValueRow {
                    objectName: "serverRow"
                    title: qsTr("advanced.server")
                    value: page.state.server
                }
            }
        }
    }
}

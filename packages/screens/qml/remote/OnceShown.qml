import QtQuick

// A part of a page made when it is first shown (`when` turns true) rather
// than with the page, and kept from then on, hidden while `when` is false,
// so that what it holds lives on as if it had been there all along.
Loader {
    property bool when: false
    visible: when
    active: when
    onWhenChanged: if (when) active = true
}

import QtQuick
import QtQuick.Controls

// One tab's body in PageTabs, made when it is first shown, or, once the
// page has shown its first frame, when it is next to the shown one (so a
// swipe finds it made while the page itself comes up at once). Made, it
// stays.
Loader {
    readonly property bool wanted: SwipeView.isCurrentItem
                                   || (SwipeView.view !== null && SwipeView.view.shown
                                       && (SwipeView.isNextItem || SwipeView.isPreviousItem))
    onWantedChanged: if (wanted) active = true
    active: wanted
}

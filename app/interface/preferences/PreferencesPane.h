/** @brief One pane of the preferences window: its view and its refresh. */
#pragma once

class QWidget;

/// What the preferences window asks of a pane. A pane is made by its factory the first time the
/// user visits it (see `PreferencesWindowController::PaneFactories`) and is kept until the window
/// goes; later visits reuse it.
///
/// The view: the pane makes it once, without a parent, and answers the same widget every time.
/// The window puts it into its content box on the first visit and from then on owns it (as its Qt
/// parent), so the pane never deletes it and touches it no more in its own destructor.
///
/// Thread contract: main thread only.
class PreferencesPane {
public:
    virtual ~PreferencesPane() = default;

    /// The pane's top widget.
    virtual QWidget* view() = 0;
    /// Runs on every visit, after the view is in the box: reload what the pane shows (settings,
    /// the connection list). The About pane has nothing to reload.
    virtual void update() {}
};

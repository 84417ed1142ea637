/** @brief The start-up dialogue about the helper: install, upgrade, or quit. */
#pragma once

class QFBlessTolvaneHelper;

/// Acts on the decision of `helper`: upgrades a helper that is older, offers to install one that
/// is missing, foreign or newer (Install / Quit), and leaves a current or held-back helper alone.
/// A failed install or upgrade is reported by an alert, and so is a helper that the package
/// manager owns and that would have to change: only it may. Every text is looked up with its
/// English text as key, then "Tolvane" is replaced by the client name.
///
/// Thread contract: main thread (alerts are modal there); blocks while the helper is installed.
class QFHelperInstallDialogue {
public:
    /// False when the application must quit: the install failed or the user chose Quit.
    static bool installOrUpgradeHelper(QFBlessTolvaneHelper& helper);
};

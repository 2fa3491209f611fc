#pragma once

// The "Verify disc images" window: a progress gauge, Cancel, and the list of
// damaged images, over a disc verifier that works on a thread of its own so
// that the main window never waits for the drive.

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <string>

class IDiscVerifier;
class wxButton;
class wxGauge;
class wxStaticText;
class wxTextCtrl;

namespace VerifyDiscsText
{
inline constexpr const char kMenuItem[] = "Verify disc images";
inline constexpr const char kMenuHelp[] = "Check every disc image on the selected drive for damage";
inline constexpr const char kTitle[] = "Verify disc images";
inline constexpr const char kNoDrive[] = "Select a Korvel drive to verify its disc images";
inline constexpr const char kChecking[] = "Checking ";
inline constexpr const char kAllIntact[] = "No damaged disc images: every image checked is intact.";
inline constexpr const char kDamaged[] = "Damaged disc images:";
inline constexpr const char kCancelled[] = "Cancelled before every image was checked.";
inline constexpr const char kCannotStart[] = "The verification could not be started.";
inline constexpr const char kCancel[] = "Cancel";
inline constexpr const char kClose[] = "Close";
} // namespace VerifyDiscsText

/// A modeless window that verifies the images of one drive. It owns the
/// verifier: closing the window cancels the check, and releasing it joins
/// the verifier's thread. The window destroys itself when closed.
class VerifyDiscsDialog : public wxDialog
{
public:
	VerifyDiscsDialog(wxWindow *pParent, const std::wstring &driveRoot);
	~VerifyDiscsDialog() override;

	/// The result text shown so far (for tests).
	std::string GetResultText() const;
	/// Whether the check has ended.
	bool IsFinished() const { return m_bFinished; }
	/// Presses Cancel (or Close, once the check has ended).
	void PressButton();

private:
	void Poll();
	void OnClose(wxCloseEvent &event);

	std::shared_ptr<IDiscVerifier> m_verifier;
	wxTimer m_timer;
	wxStaticText *m_pStatus = nullptr;
	wxGauge *m_pGauge = nullptr;
	wxTextCtrl *m_pResult = nullptr;
	wxButton *m_pButton = nullptr;
	bool m_bFinished = false;
};

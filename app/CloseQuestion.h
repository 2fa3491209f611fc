#pragma once

// The question the main window asks before it closes while policy changes
// are not saved: save them to the drives, discard them, or go back. Behind an
// interface so that the window's tests answer it without a modal dialog.

#include <string>
#include <vector>

class wxWindow;

/// What the person chose.
enum class CloseAnswer
{
	/// Write the changes to the drives, then close.
	Save,
	/// Close without writing anything.
	Discard,
	/// Keep the window open.
	GoBack
};

/// Texts of the question, written once.
namespace CloseQuestionText
{
inline constexpr const char kCaption[] = "Unsaved changes";
/// Followed by the drive paths, one a line.
inline constexpr const char kMessage[] =
    "The disc settings of these Korvel drives have changes that are not saved:";
inline constexpr const char kSave[] = "Save changes";
inline constexpr const char kDiscard[] = "Discard changes";
inline constexpr const char kGoBack[] = "Go back";
} // namespace CloseQuestionText

/// Asks whether unsaved policy changes are saved before the window closes.
/// Main thread only.
class ICloseQuestion
{
public:
	virtual ~ICloseQuestion() = default;
	/// Asks about the drives (root paths, UTF-8) whose changes are not saved.
	/// Without `bCanGoBack` (a close that cannot be refused) GoBack is not
	/// offered, and an answer of GoBack is taken as Discard by the caller.
	virtual CloseAnswer Ask(wxWindow *pParent, const std::vector<std::string> &lstDrives,
	                        bool bCanGoBack) = 0;
};

/// The question as a modal message box with the three buttons.
class DialogCloseQuestion : public ICloseQuestion
{
public:
	CloseAnswer Ask(wxWindow *pParent, const std::vector<std::string> &lstDrives, bool bCanGoBack) override;
};

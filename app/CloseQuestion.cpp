/*
 * Shows the unsaved-changes question as a modal warning box listing one drive per line, offering
 * Save and Discard, plus Go back only when the close can be refused, and turns the pressed button
 * into a CloseAnswer.
 */
#include "CloseQuestion.h"

#include <wx/msgdlg.h>

CloseAnswer DialogCloseQuestion::Ask(wxWindow *pParent, const std::vector<std::string> &lstDrives,
                                     bool bCanGoBack)
{
	std::string strMessage = CloseQuestionText::kMessage;
	for (const std::string &strDrive : lstDrives)
		strMessage += "\n" + strDrive;
	// Yes is the default button, so the default answer is Save.
	wxMessageDialog dialog(pParent, wxString::FromUTF8(strMessage),
	                       wxString::FromUTF8(CloseQuestionText::kCaption),
	                       wxYES_NO | (bCanGoBack ? wxCANCEL : 0) | wxYES_DEFAULT | wxICON_WARNING);
	// The label call must match the buttons requested in the style: three labels only when Cancel
	// was added.
	if (bCanGoBack)
		dialog.SetYesNoCancelLabels(wxString::FromUTF8(CloseQuestionText::kSave),
		                            wxString::FromUTF8(CloseQuestionText::kDiscard),
		                            wxString::FromUTF8(CloseQuestionText::kGoBack));
	else
		dialog.SetYesNoLabels(wxString::FromUTF8(CloseQuestionText::kSave),
		                      wxString::FromUTF8(CloseQuestionText::kDiscard));
	switch (dialog.ShowModal())
	{
	case wxID_YES:
		return CloseAnswer::Save;
	case wxID_NO:
		return CloseAnswer::Discard;
	// Cancel, or any other result such as dismissing the box, becomes GoBack.
	default:
		return CloseAnswer::GoBack;
	}
}

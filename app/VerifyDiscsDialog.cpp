/*
 * Builds its layout, binds the button, close and timer events, then starts the verifier; if the
 * start fails the window shows why and only Close remains. A 100 ms timer polls the verifier,
 * shows its progress and, once it stops running, writes the result a single time and turns the
 * button into Close. The button cancels while the check runs and destroys the window afterwards.
 */
#include "VerifyDiscsDialog.h"

#include "DiscVerifier.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace
{
// The gauge counts thousandths of the bytes: 3 of 12 GB done sets it to 250.
constexpr int kGaugeRange = 1000;
constexpr int kPollMs = 100;

wxString FromUtf8(const std::string &text)
{
	return wxString::FromUTF8(text.data(), text.size());
}
} // namespace

VerifyDiscsDialog::VerifyDiscsDialog(wxWindow *pParent, const std::wstring &driveRoot)
    : wxDialog(pParent, wxID_ANY, VerifyDiscsText::kTitle, wxDefaultPosition, wxSize(520, 320),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_verifier(CreateDiscVerifier()), m_timer(this)
{
	wxBoxSizer *pSizer = new wxBoxSizer(wxVERTICAL);
	m_pStatus = new wxStaticText(this, wxID_ANY, wxString(driveRoot));
	m_pGauge = new wxGauge(this, wxID_ANY, kGaugeRange);
	m_pResult = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
	                           wxTE_MULTILINE | wxTE_READONLY);
	m_pButton = new wxButton(this, wxID_ANY, VerifyDiscsText::kCancel);
	pSizer->Add(m_pStatus, 0, wxALL | wxEXPAND, 8);
	pSizer->Add(m_pGauge, 0, wxLEFT | wxRIGHT | wxEXPAND, 8);
	pSizer->Add(m_pResult, 1, wxALL | wxEXPAND, 8);
	pSizer->Add(m_pButton, 0, wxALL | wxALIGN_RIGHT, 8);
	SetSizer(pSizer);

	m_pButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent &) { PressButton(); });
	Bind(wxEVT_CLOSE_WINDOW, &VerifyDiscsDialog::OnClose, this);
	Bind(wxEVT_TIMER, [this](wxTimerEvent &) { Poll(); });

	if (!m_verifier->Start(driveRoot))
	{
		// Marked finished and the timer never starts, so Poll never runs and the button destroys
		// the window instead of cancelling.
		m_bFinished = true;
		m_pResult->SetValue(VerifyDiscsText::kCannotStart);
		m_pButton->SetLabel(VerifyDiscsText::kClose);
		return;
	}
	m_timer.Start(kPollMs);
}

VerifyDiscsDialog::~VerifyDiscsDialog()
{
	m_timer.Stop();
	// Releasing the verifier stops its thread and joins it.
	if (m_verifier) m_verifier->Cancel();
	m_verifier.reset();
}

std::string VerifyDiscsDialog::GetResultText() const
{
	return m_pResult->GetValue().utf8_string();
}

void VerifyDiscsDialog::PressButton()
{
	// Once the check has ended, the same button closes the window.
	if (m_bFinished)
	{
		Destroy();
		return;
	}
	m_verifier->Cancel();
}

void VerifyDiscsDialog::OnClose(wxCloseEvent &)
{
	m_verifier->Cancel();
	Destroy();
}

void VerifyDiscsDialog::Poll()
{
	const DiscVerifyProgress progress = m_verifier->GetProgress();
	// A total of zero would divide by zero; until the total is known the gauge keeps its value.
	if (progress.uTotalBytes != 0)
		m_pGauge->SetValue(static_cast<int>(progress.uDoneBytes * kGaugeRange / progress.uTotalBytes));
	if (progress.bRunning)
	{
		// stChecked counts finished images, so adding one names the image in progress: after 2 of
		// 5, "(3 of 5)".
		if (!progress.strCurrent.empty())
			m_pStatus->SetLabel(FromUtf8(VerifyDiscsText::kChecking + progress.strCurrent + " (" +
			                             std::to_string(progress.stChecked + 1) + " of " +
			                             std::to_string(progress.stImages) + ")"));
		return;
	}

	m_timer.Stop();
	m_bFinished = true;
	std::string text;
	// An error hides the damaged list. The all-intact text appears only when not cancelled.
	if (!progress.strError.empty())
		text = progress.strError;
	else if (!progress.lstDamaged.empty())
	{
		text = VerifyDiscsText::kDamaged;
		for (const std::string &line : progress.lstDamaged)
			text += "\n" + line;
	}
	else if (!progress.bCancelled)
		text = VerifyDiscsText::kAllIntact;
	// A cancel line goes before any other text, so a cancelled check with damaged images shows
	// both.
	if (progress.bCancelled) text = VerifyDiscsText::kCancelled + (text.empty() ? "" : "\n" + text);
	m_pResult->SetValue(FromUtf8(text));
	m_pStatus->SetLabel(FromUtf8(std::to_string(progress.stChecked) + " of " +
	                             std::to_string(progress.stImages) + " disc images checked"));
	// A cancelled check leaves the gauge at the fraction it reached.
	if (!progress.bCancelled) m_pGauge->SetValue(kGaugeRange);
	m_pButton->SetLabel(VerifyDiscsText::kClose);
}

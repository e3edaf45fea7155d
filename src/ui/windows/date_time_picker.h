#pragma once
// The date-and-time pickers of the filter rows (alarm history, audit trail): the form
// of the interface language, a calendar to pick from, and wide enough for their text.

class QDateTimeEdit;

namespace cvx {

void SetUpDateTimePicker(QDateTimeEdit& edit);

} // namespace cvx

#include "date_time_picker.h"

#include "shell/catalogue.h"
#include "shell/interface_language.h"

#include <QDateTimeEdit>
#include <QStyle>
#include <QStyleOptionSpinBox>

namespace cvx {

void SetUpDateTimePicker(QDateTimeEdit& edit)
{
    edit.setLocale(LocaleOfLanguage(Catalogue::instance().selectedId()));
    edit.setDisplayFormat(Msg("labDateTimePickerFormat"));
    edit.setCalendarPopup(true);
    // The widest text the format makes, plus the frame and the calendar button as the
    // style draws them.
    const QString widest = QDateTime(QDate(2028, 12, 28), QTime(20, 58)).toString(edit.displayFormat());
    QStyleOptionSpinBox option;
    option.initFrom(&edit);
    option.frame = true;
    const QSize text(edit.fontMetrics().horizontalAdvance(widest + QStringLiteral("  ")), edit.fontMetrics().height());
    const QSize whole = edit.style()->sizeFromContents(QStyle::CT_SpinBox, &option, text, &edit);
    const int button = edit.style()->pixelMetric(QStyle::PM_ScrollBarExtent, &option, &edit);
    edit.setMinimumWidth(whole.width() + button);
}

} // namespace cvx

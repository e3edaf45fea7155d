#pragma once
// QCustomPlot's header uses Qt's keywords, which this project switches off
// (QT_NO_KEYWORDS); they are lent to it for the include only.

#ifndef signals
#define CVX_LENT_SIGNALS
#define signals Q_SIGNALS
#endif
#ifndef slots
#define CVX_LENT_SLOTS
#define slots Q_SLOTS
#endif
#ifndef emit
#define CVX_LENT_EMIT
#define emit Q_EMIT
#endif
#ifndef foreach
#define CVX_LENT_FOREACH
#define foreach Q_FOREACH
#endif

#include <qcustomplot.h>

#ifdef CVX_LENT_SIGNALS
#undef signals
#undef CVX_LENT_SIGNALS
#endif
#ifdef CVX_LENT_SLOTS
#undef slots
#undef CVX_LENT_SLOTS
#endif
#ifdef CVX_LENT_EMIT
#undef emit
#undef CVX_LENT_EMIT
#endif
#ifdef CVX_LENT_FOREACH
#undef foreach
#undef CVX_LENT_FOREACH
#endif

// One language at a time, and every text whole: each registered window (and the windows
// that stay open while the language changes) is walked in Hungarian and in English; no
// text may hold a word of the other language, and no caption, label, button, tab, column
// header or field may be cut off at the window's default size.
#include "ui_fixture.h"

#include "acquisition/probe_lists.h"
#include "link/vbt_comms.h"
#include "shell/catalogue.h"
#include "shell/shell_state.h"
#include "store/data_module.h"
#include "store/sql_ops.h"
#include "store/sql_query.h"
#include "ui/models/graph_definition.h"
#include "ui/models/graph_window_model.h"
#include "ui/models/info_panel.h"
#include "ui/models/connection_dialog.h"
#include "export/export_model.h"
#include "ui/windows/alarm_window.h"
#include "ui/windows/audit_window.h"
#include "ui/windows/connection_windows.h"
#include "ui/windows/export_windows.h"
#include "ui/windows/graph_window.h"
#include "ui/windows/info_panel_window.h"
#include "ui/windows/qcustomplot_include.h"
#include "ui/windows/sensor_monitor_window.h"
#include "ui/windows/window_registry.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QToolButton>

#include <map>
#include <set>

using namespace cvx;
using cvx::test::UiFixture;

namespace {

// Checks that the program shows only the chosen language and that every text fits its widget.
// Words from the built-in Hungarian catalogue and from lang/en.lng are compared, and words found
// only in the other language, plus two fixed marker lists, count as foreign. textsOf gathers what
// a widget tree shows; expectOnlyLanguage splits those texts into words and matches them against
// the foreign set. findClipped measures each shown widget's text against its room using font and
// style metrics, and forEveryPage repeats either check on every tab page. The parameterised
// fixture starts the shell with one sensor, switches language through the model's language list,
// opens each registered window, collects findings in a set and reports them at the end.
constexpr int English = 1033;

// Reads and parses the English file from the source tree. A failure to open or parse is only an
// EXPECT failure, so the test goes on with an empty or partial LanguageFile.
LanguageFile englishFile()
{
    LanguageFile en;
    QFile f(test::sourceDir() + "/lang/en.lng");
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QString error;
    EXPECT_TRUE(Catalogue::parse(f.readAll(), en, &error)) << error.toStdString();
    return en;
}

// The words of a text: runs of letters, lower case, three letters or more.
QStringList wordsOf(const QString& text)
{
    QStringList out;
    QString w;
    // Keeps the current run only if it has three letters or more, lower-cased, and always clears
    // it, so "OK" is never a word.
    auto flush = [&] {
        if (w.size() >= 3)
            out << w.toLower();
        w.clear();
    };
    // Any non-letter ends a word: "Sensor1's" gives "sensor", and the trailing "s" is dropped as
    // too short.
    for (const QChar c : text) {
        if (c.isLetter())
            w += c;
        else
            flush();
    }
    // Keeps a word that ends the text.
    flush();
    return out;
}

// Gives the union of the words of every text in the catalogue.
std::set<QString> catalogueWords(const LanguageFile& lf)
{
    std::set<QString> out;
    for (auto it = lf.texts.begin(); it != lf.texts.end(); ++it) {
        // Placeholders are no words ("%s" would give "s").
        QString t = it.value();
        // Drops printf-style conversions with flags, width and precision, so "%sfájl" leaves
        // "fájl" and "%-5.2f" leaves nothing.
        t.remove(QRegularExpression(QStringLiteral("%[-+ 0-9.]*[sdufx]")));
        for (const QString& w : wordsOf(t))
            out.insert(w);
    }
    return out;
}

// Words that a text in the other language would show and that the catalogue of the
// language itself never uses (checked below), for texts that are in no catalogue at all.
const QStringList& englishMarkers()
{
    // The words are lower case because wordsOf lower-cases what it matches them against. Keep
    // "the" and "and" at three letters or more, or they would never be found.
    static const QStringList m{"the",    "and",   "tile",  "vertically", "threshold", "limit",  "sensors", "sensor",
                               "others", "look",  "save",  "cancel",     "open",      "file",   "files",   "directory",
                               "folder", "points", "data", "settings",   "error",     "value",  "name",    "new"};
    return m;
}
const QStringList& hungarianMarkers()
{
    // Entries must be lower case to match wordsOf.
    static const QStringList m{"és",        "nem",      "igen",    "mégsem",   "szenzor", "szenzorok", "határérték",
                               "esemény",   "feladat",  "adatok",  "hibás",    "napi",    "jelentés",  "levél",
                               "helyi",     "kilépés",  "mentés",  "beállítások", "törölt", "rekord",   "letöltve",
                               "készülék",  "projekt",  "megnyitás"};
    return m;
}

// Built once per language and cached by expectOnlyLanguage.
struct Foreign {
    std::set<QString> words;
};

// What must not appear while `language` is chosen.
Foreign foreignTo(int language)
{
    // Both catalogues are parsed again on every call, which is why the caller caches the result.
    const std::set<QString> hu = catalogueWords(Catalogue::instance().builtIn());
    const std::set<QString> en = catalogueWords(englishFile());
    // Any language other than English is judged as Hungarian.
    const std::set<QString>& own = language == English ? en : hu;
    const std::set<QString>& other = language == English ? hu : en;
    Foreign f;
    // A word that both catalogues use is never foreign, so shared words such as names or units
    // never cause a finding.
    for (const QString& w : other)
        if (!own.count(w))
            f.words.insert(w);
    // Adds markers of the other language for texts that come from no catalogue and would otherwise
    // pass.
    for (const QString& w : language == English ? hungarianMarkers() : englishMarkers())
        f.words.insert(w);
    return f;
}

// ------------------------------------------------------------------ what a person reads

struct Seen {
    // The widget and the role of the text, used only in messages.
    QString where;
    QString text;
};

// Rich text is flattened first, so that tag names such as "span" or "style" are not taken as
// words.
QString plain(const QString& text)
{
    return Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

QString nameOf(const QObject* o)
{
    // The class name, a '#' and the object name. An unnamed widget gives, for example, "QLabel#".
    return QString::fromLatin1(o->metaObject()->className()) + u'#' + o->objectName();
}

// Records the title, then the text and status tip of each action. Submenus recurse with the same
// where prefix, so their entries are told apart only by their action names.
void addMenu(const QMenu* menu, const QString& where, std::vector<Seen>& out)
{
    out.push_back({where, menu->title()});
    for (QAction* a : menu->actions()) {
        out.push_back({where + u'/' + a->objectName(), a->text()});
        out.push_back({where + u'/' + a->objectName() + QStringLiteral(" hint"), a->statusTip()});
        if (a->menu())
            addMenu(a->menu(), where, out);
    }
}

// Every text of the window and its children: captions, labels, buttons, tabs, column
// headers and cells, list entries, menus, hints, read-only fields and the plots' names.
// The log area keeps what was logged before, in the language of the time.
std::vector<Seen> textsOf(QWidget* root)
{
    std::vector<Seen> out;
    // findChildren is recursive, so every descendant is visited, with the root first.
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        const QString where = nameOf(w);
        // Only windows and MDI subwindows show their title, so other widgets' window titles are
        // not read.
        if (w->isWindow() || qobject_cast<QMdiSubWindow*>(w))
            out.push_back({where + QStringLiteral(" title"), w->windowTitle()});
        out.push_back({where + QStringLiteral(" tooltip"), w->toolTip()});
        // Only the first matching class in this chain adds its text. QAbstractButton also covers
        // check boxes, radio buttons and tool buttons.
        if (auto* l = qobject_cast<QLabel*>(w))
            out.push_back({where, plain(l->text())});
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            out.push_back({where, b->text()});
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            out.push_back({where, g->title()});
        else if (auto* t = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < t->count(); ++i)
                out.push_back({where, t->tabText(i)});
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            for (int i = 0; i < c->count(); ++i)
                out.push_back({where, c->itemText(i)});
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            out.push_back({where, e->placeholderText()});
            // Shown, not typed: what the program wrote into a field the user cannot edit.
            if (e->isReadOnly() && !qobject_cast<QAbstractSpinBox*>(w->parentWidget()))
                out.push_back({where, e->text()});
        } else if (auto* d = qobject_cast<QDateTimeEdit*>(w)) {
            out.push_back({where, d->text()});
        } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
            // Read-only plain text areas are read, except memoLog, which the comment above
            // excludes.
            if (p->isReadOnly() && p->objectName() != QLatin1String("memoLog"))
                out.push_back({where, p->toPlainText()});
        } else if (auto* te = qobject_cast<QTextEdit*>(w)) {
            if (te->isReadOnly())
                out.push_back({where, te->toPlainText()});
        } else if (auto* m = qobject_cast<QMenu*>(w)) {
            addMenu(m, where, out);
        } else if (auto* bar = qobject_cast<QMenuBar*>(w)) {
            for (QAction* a : bar->actions())
                if (a->menu())
                    addMenu(a->menu(), where, out);
        } else if (auto* plot = qobject_cast<QCustomPlot*>(w)) {
            out.push_back({where, plot->xAxis->label()});
            out.push_back({where, plot->yAxis->label()});
            for (int i = 0; i < plot->graphCount(); ++i)
                out.push_back({where, plot->graph(i)->name()});
        }
        // A separate if rather than part of the chain, so every item view also contributes its
        // headers and cells.
        if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model()) {
            const QAbstractItemModel* m = v->model();
            for (int c = 0; c < m->columnCount(); ++c)
                out.push_back({where + QStringLiteral(" header"), m->headerData(c, Qt::Horizontal).toString()});
            // Stored identifiers (the audit trail's tables and fields) are data, in no language.
            const bool stored = v->property("storedData").toBool()
                || (v->parentWidget() && v->parentWidget()->property("storedData").toBool());
            // Reads at most 200 rows. A view marked storedData, or whose parent is, gives its
            // headers only and no cells.
            for (int r = 0; r < (stored ? 0 : std::min(m->rowCount(), 200)); ++r)
                for (int c = 0; c < m->columnCount(); ++c)
                    out.push_back({where + QStringLiteral(" cell"), m->index(r, c).data().toString()});
        }
    }
    return out;
}

void expectOnlyLanguage(QWidget* root, int language, const QString& window, std::set<std::string>& failures)
{
    // Static across all tests in the process, so each language's foreign set reflects the
    // catalogues as they were at its first use.
    static std::map<int, Foreign> cache;
    if (!cache.count(language))
        cache[language] = foreignTo(language);
    const Foreign& foreign = cache[language];
    // File paths are where things are, in no language.
    static const QRegularExpression path(QStringLiteral(R"re(\S*/\S*)re"));
    for (const Seen& s : textsOf(root))
        for (const QString& w : wordsOf(QString(s.text).replace(path, QStringLiteral(" "))))
            if (foreign.words.count(w))
                failures.insert(QStringLiteral("%1: %2: \"%3\" has \"%4\"")
                                    .arg(window, s.where, s.text.left(120), w)
                                    .toStdString());
}

// ------------------------------------------------------------------ clipped texts

QString withoutMnemonic(QString text)
{
    // "&&" stands for a literal ampersand. It is parked as \x01 while single mnemonic '&' marks
    // are removed, so "&Save && Close" becomes "Save & Close".
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(u'&');
    text.replace(u'\x01', u'&');
    return text;
}

// The width of the widest line, for header texts that hold line breaks.
int linesWidth(const QFontMetrics& fm, const QString& text)
{
    int w = 0;
    for (const QString& line : text.split(u'\n'))
        w = std::max(w, fm.horizontalAdvance(line));
    return w;
}

// Visible relative to top, whether or not top itself is shown, and with a non-zero size.
bool shown(QWidget* w, QWidget* top) { return w->isVisibleTo(top) && w->width() > 0 && w->height() > 0; }

// One finding for every text of a shown widget that does not fit the room it has.
void findClipped(QWidget* top, const QString& window, std::set<std::string>& failures)
{
    // Produces one finding of the form "window: class#name \"text\" needs N px, has M".
    auto fail = [&](QWidget* w, const QString& text, int need, int have) {
        failures.insert(QStringLiteral("%1: %2 \"%3\" needs %4 px, has %5")
                            .arg(window, nameOf(w), text.left(80))
                            .arg(need)
                            .arg(have)
                            .toStdString());
    };
    QList<QWidget*> widgets = top->findChildren<QWidget*>();
    widgets.prepend(top);
    for (QWidget* w : widgets) {
        // The top widget itself is always measured, even when it is not shown.
        if (w != top && !shown(w, top))
            continue;
        // A title bar shows the caption beside the icon and three buttons.
        if ((w->isWindow() || qobject_cast<QMdiSubWindow*>(w)) && !qobject_cast<QMenu*>(w)
            && !w->windowTitle().isEmpty()) {
            // Menus are excluded because popup menus are windows too. The caption is measured in
            // bold with 110 px added: a 200 px caption needs a width of 310.
            QFont bold = QApplication::font();
            bold.setBold(true);
            const int need = QFontMetrics(bold).horizontalAdvance(w->windowTitle()) + 110;
            if (w->width() < need)
                fail(w, w->windowTitle(), need, w->width());
        }
        const QFontMetrics fm = w->fontMetrics();
        QStyle* st = w->style();
        if (auto* l = qobject_cast<QLabel*>(w)) {
            // A label showing a pixmap, or with no text, has nothing to measure.
            if (l->text().isEmpty() || l->pixmap().isNull() == false)
                continue;
            // A wrapping label is checked by height at its current width. A single-line label is
            // checked by width against its size hint.
            if (l->wordWrap()) {
                if (l->heightForWidth(l->width()) > l->height())
                    fail(w, plain(l->text()), l->heightForWidth(l->width()), l->height());
            } else if (l->sizeHint().width() > l->width()) {
                fail(w, plain(l->text()), l->sizeHint().width(), l->width());
            }
        } else if (auto* b = qobject_cast<QPushButton*>(w)) {
            if (b->text().isEmpty())
                continue;
            // Room for the text and a little air on both sides; a button at its own size
            // hint always has that.
            const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 4;
            // With a 60 px text and no icon, the need is 68 px, or the size hint if that is
            // smaller.
            const int need = std::min(b->sizeHint().width(), fm.horizontalAdvance(withoutMnemonic(b->text())) + icon + 8);
            if (b->width() < need)
                fail(w, b->text(), need, b->width());
        } else if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)
                   || qobject_cast<QToolButton*>(w)) {
            auto* b = static_cast<QAbstractButton*>(w);
            // An icon-only tool button shows no text, so its text cannot be cut.
            if (b->text().isEmpty() || (qobject_cast<QToolButton*>(w) && static_cast<QToolButton*>(w)->toolButtonStyle() == Qt::ToolButtonIconOnly))
                continue;
            if (b->width() < b->sizeHint().width())
                fail(w, b->text(), b->sizeHint().width(), b->width());
        } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
            // Adds 12 px, or 24 px when the box is checkable, to leave room for the check box.
            const int need = fm.horizontalAdvance(withoutMnemonic(g->title())) + (g->isCheckable() ? 24 : 12);
            if (!g->title().isEmpty() && g->width() < need)
                fail(w, g->title(), need, g->width());
        } else if (auto* t = qobject_cast<QTabBar*>(w)) {
            const int hspace = st->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, t);
            for (int i = 0; i < t->count(); ++i) {
                if (!t->isTabVisible(i))
                    continue;
                const QRect r = t->tabRect(i);
                // Only half of the style's horizontal tab padding is required beyond the text.
                const int need = fm.horizontalAdvance(withoutMnemonic(t->tabText(i))) + hspace / 2;
                // A tab that runs past either end of the bar is also cut. For a tab spanning x 300
                // to 399 in a 350 px bar, the reported room is 100 − 50 + 0 = 50.
                if (r.width() < need || r.left() < 0 || r.right() >= t->width())
                    fail(w, t->tabText(i), need, r.width() - std::max(0, r.right() + 1 - t->width()) + std::min(0, r.left()));
            }
        } else if (auto* h = qobject_cast<QHeaderView*>(w)) {
            if (h->orientation() != Qt::Horizontal || !h->model())
                continue;
            const int margin = st->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
            for (int c = 0; c < h->count(); ++c) {
                if (h->isSectionHidden(c))
                    continue;
                const QString text = h->model()->headerData(c, Qt::Horizontal).toString();
                if (text.isEmpty())
                    continue;
                // Multi-line headers are measured by their widest line, plus the margin on both
                // sides. The sort arrow adds room only to the sorted section.
                int need = linesWidth(h->fontMetrics(), text) + 2 * margin;
                if (h->isSortIndicatorShown() && h->sortIndicatorSection() == c)
                    need += st->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, h) + margin;
                if (h->sectionSize(c) < need)
                    fail(w, text, need, h->sectionSize(c));
                // A header the view's edge cuts through reads as a cut word ("Határér"),
                // whether or not the grid scrolls on to the rest.
                // Wide data grids (the monitor, the alarms, the audit trail) are read by
                // scrolling sideways and say so; a sliver narrower than the margin shows
                // no letter.
                const int left = h->sectionViewportPosition(c);
                // The part of the section inside the viewport. With a 500 px viewport and a 120 px
                // section starting at 450, only 50 px are visible.
                const int visible = std::min(h->sectionSize(c), h->viewport()->width() - left);
                const bool sideways = h->parentWidget() && h->parentWidget()->property("scrollsSideways").toBool();
                // In that example a need of 100 px fails, unless the view's parent sets
                // scrollsSideways or the sliver is no wider than the margin.
                if (!sideways && left < h->viewport()->width() && visible > margin && visible < need)
                    fail(w, text + QStringLiteral(" (at the edge)"), need, visible);
            }
        } else if (auto* v = qobject_cast<QTableView*>(w); v && v->model()) {
            // The cells in view: a text that does not fit is cut with an ellipsis.
            const QAbstractItemModel* m = v->model();
            // Focus frame margin plus one pixel, on both sides of the cell.
            const int frame = 2 * (st->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, v) + 1);
            // Checks only the first 50 rows, and skips rows that start below the viewport.
            for (int r = 0; r < std::min(m->rowCount(), 50); ++r) {
                if (v->isRowHidden(r) || v->rowViewportPosition(r) > v->viewport()->height())
                    continue;
                for (int c = 0; c < m->columnCount(); ++c) {
                    const QModelIndex i = m->index(r, c);
                    // Cells with a check box, an icon or an embedded widget are skipped, since
                    // their room is not taken by text alone.
                    if (v->isColumnHidden(c) || i.data(Qt::CheckStateRole).isValid()
                        || i.data(Qt::DecorationRole).isValid() || v->indexWidget(i))
                        continue;
                    const QString text = i.data().toString();
                    const int need = v->fontMetrics().horizontalAdvance(text) + frame;
                    if (!text.isEmpty() && v->columnWidth(c) < need)
                        fail(w, text, need, v->columnWidth(c));
                }
            }
        } else if (auto* lv = qobject_cast<QListView*>(w); lv && lv->model() && lv->viewMode() == QListView::ListMode
                                                           && !lv->isWrapping()) {
            // The entries in view of a list (a file dialog's places among them): an entry
            // wider than the list is cut with an ellipsis.
            const QAbstractItemModel* m = lv->model();
            const int margins = 2 * (st->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, lv) + 1);
            const int icon = lv->iconSize().isValid() ? lv->iconSize().width()
                                                      : st->pixelMetric(QStyle::PM_SmallIconSize, nullptr, lv);
            for (int r = 0; r < std::min(m->rowCount(lv->rootIndex()), 50); ++r) {
                // Reads the rows under the view's root index, which is how a file dialog's list
                // shows a single directory.
                const QModelIndex i = m->index(r, lv->modelColumn(), lv->rootIndex());
                const QRect rect = lv->visualRect(i);
                const QString text = i.data().toString();
                // Entries that do not intersect the viewport are skipped, so only entries in view
                // are judged.
                if (lv->isRowHidden(r) || text.isEmpty() || !rect.intersects(lv->viewport()->rect()))
                    continue;
                int need = lv->fontMetrics().horizontalAdvance(text) + margins;
                if (i.data(Qt::DecorationRole).isValid())
                    need += icon + 4;
                if (i.data(Qt::CheckStateRole).isValid())
                    need += st->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, lv) + 4;
                // The room runs from the entry's left edge to the viewport's right edge, not the
                // width of the entry's rectangle.
                const int have = lv->viewport()->width() - rect.left();
                if (have < need)
                    fail(w, text, need, have);
            }
        } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // Password fields, and the edit parts of spin boxes and combo boxes, are skipped.
            if (e->text().isEmpty() || e->echoMode() != QLineEdit::Normal
                || qobject_cast<QAbstractSpinBox*>(w->parentWidget()) || qobject_cast<QComboBox*>(w->parentWidget()))
                continue;
            // The frame and the text margins of the style.
            const int need = fm.horizontalAdvance(e->text()) + 2 * st->pixelMetric(QStyle::PM_DefaultFrameWidth) + 6;
            if (e->width() < need)
                fail(w, e->text(), need, e->width());
        }
    }
}

// Every page of every tab widget of the window in turn (nested ones within their page).
void forEveryPage(QWidget* top, const std::function<void()>& check)
{
    // The pages already shown are checked first. Each other enabled page is then shown, checked,
    // and searched for nested tab widgets.
    check();
    std::set<QTabWidget*> done;
    std::function<void(QWidget*)> walk = [&](QWidget* scope) {
        for (QTabWidget* tw : scope->findChildren<QTabWidget*>()) {
            // Because findChildren also finds nested tab widgets, done stops one from being walked
            // twice. Tab widgets on hidden pages are skipped until their own page is shown.
            if (done.count(tw) || !tw->isVisibleTo(top))
                continue;
            done.insert(tw);
            const int start = tw->currentIndex();
            for (int i = 0; i < tw->count(); ++i) {
                if (i == start || !tw->isTabEnabled(i))
                    continue;
                tw->setCurrentIndex(i);
                // Pending layout requests are run so the new page has its real geometry before it
                // is measured.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                check();
                walk(tw->widget(i));
            }
            // The starting page is restored, so the window is left on the page it was opened with.
            tw->setCurrentIndex(start);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        }
    };
    walk(top);
}

void settle()
{
    // Three rounds, because laying out can post further layout requests and events.
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

class LanguageTest : public ::testing::TestWithParam<int>, public UiFixture {
protected:
    // The calibration window wants a temperature and humidity sensor behind a VBT
    // interface whose link never connects.
    void startWithSensor()
    {
        // Builds one VBT interface and one temperature and humidity sensor, both with id 1 and
        // both marked as used.
        makeProbes = [this](ProbeLists& lists) {
            auto iface = std::make_unique<TProbe>();
            iface->Id = 1;
            iface->Name = QStringLiteral("Rack");
            iface->ProtocolType = ptVBT;
            iface->IsUsed = true;
            iface->Link = std::make_unique<TVBTComms>(time);
            iface->Link->Host = QStringLiteral("nowhere");
            // Host "nowhere" together with NoPortOpen is what keeps the link from ever connecting.
            iface->Link->NoPortOpen = true;
            iface->Link->SetActive(true);
            auto sensor = std::make_unique<TProbe>();
            sensor->Id = 1;
            sensor->Name = QStringLiteral("Rack 1");
            sensor->SensorType = stTempHumidity;
            sensor->ProtocolType = ptVBT;
            sensor->ParentInterface = iface.get();
            sensor->IsUsed = true;
            sensor->Link = std::make_unique<TVBTComms>(time);
            // Borrows the interface's link as the port owner. The pointer stays valid when the
            // unique_ptr is moved into the lists, because the object itself does not move.
            sensor->Link->PortOwner = iface->Link.get();
            sensor->Link->VBTAddress = 5;
            sensor->Link->SetActive(true);
            lists.Interfaces.push_back(std::move(iface));
            lists.Sensors.push_back(std::move(sensor));
        };
        // This start is in Hungarian, as startIn notes.
        writeIni(true, QStringLiteral("LANGUAGE_ID=1038\n"));
        start();
    }

    // The language as the language menu chooses it (English registered when the program
    // folder lacks it).
    void choose(int language)
    {
        // English is registered only when fewer than two languages are known. A failed ASSERT here
        // leaves only choose, not the test.
        if (Catalogue::instance().languages().size() < 2) {
            ASSERT_TRUE(Catalogue::instance().registerLanguageFile(test::sourceDir() + "/lang/en.lng"));
        }
        const QList<LanguageItem> langs = model().Languages();
        for (int i = 0; i < langs.size(); ++i)
            if (langs[i].id == language) {
                // Selects by position in the model's list, as the language menu does, then settles
                // so the windows can retranslate.
                model().SelectLanguage(i);
                ASSERT_EQ(Catalogue::instance().selectedId(), language);
                settle();
                return;
            }
        FAIL() << "no language " << language;
    }

    // The other language first, then this one: the windows left open must follow.
    void startIn(int language)
    {
        // For Hungarian, the program goes to English and back. For English, it makes a single
        // switch from Hungarian. Either way, the last step is a real change of language.
        startWithSensor(); // in Hungarian
        if (language == Catalogue::Hungarian)
            choose(English);
        choose(language);
    }
};

std::string languageName(const ::testing::TestParamInfo<int>& info)
{
    // The name suffix for each instance. Any value other than English is named Hungarian.
    return info.param == English ? "English" : "Hungarian";
}

// ------------------------------------------------------------------ one language

TEST(LanguageWords, NeitherCatalogueUsesTheOtherLanguagesMarkers)
{
    // A marker found in its own language's catalogue would flag that language's correct texts as
    // foreign.
    const std::set<QString> hu = catalogueWords(Catalogue::instance().builtIn());
    const std::set<QString> en = catalogueWords(englishFile());
    for (const QString& w : englishMarkers())
        EXPECT_FALSE(hu.count(w)) << "hu.lng uses the English word " << w.toStdString();
    for (const QString& w : hungarianMarkers())
        EXPECT_FALSE(en.count(w)) << "en.lng uses the Hungarian word " << w.toStdString();
}

TEST_P(LanguageTest, EveryRegisteredWindowSpeaksOnlyTheChosenLanguage)
{
    const int language = GetParam();
    startWithSensor();
    // The windows below are opened in the other language, or, for English, in Hungarian, and the
    // final choose switches to the tested language while they are open.
    choose(language == English ? Catalogue::Hungarian : English);
    // Open while the language changes: the monitor, a graph and the info panel.
    desktop->ToggleMonitor();
    TGraphProperties def = TGraphProperties::New(QDateTime::currentDateTime());
    def.Nev = QStringLiteral("Rack");
    def.Szenzorok = QStringLiteral("1");
    def.Merestipusok = QStringLiteral("1,2");
    GraphWindow* graph = desktop->OpenGraphWindow(def);
    ASSERT_NE(graph, nullptr);
    // If the graph is still loading, waits up to 20 s for its finished signal.
    if (!graph->model().Loaded()) {
        QSignalSpy done(&graph->model(), &GraphWindowModel::finished);
        ASSERT_TRUE(done.wait(20000));
    }
    desktop->InfoPanel().show();
    // The alarms' history and the audit trail, beside the main window.
    ASSERT_NE(desktop->OpenAlarmWindow(), nullptr);
    // Page 1 is chosen so that the check further down can show the page survives the change.
    desktop->OpenAlarmWindow()->Pages()->setCurrentIndex(1);
    ASSERT_NE(desktop->OpenAuditWindow(), nullptr);
    if (language == Catalogue::Hungarian)
        choose(English);
    choose(language);
    settle();

    std::set<std::string> failures;
    // The main window is checked with the monitor and the graph still open inside it.
    expectOnlyLanguage(&main(), language, QStringLiteral("main-window (open windows)"), failures);
    expectOnlyLanguage(&desktop->InfoPanel(), language, QStringLiteral("info-panel (open)"), failures);
    desktop->InfoPanel().hide();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
        if (auto* alarms = qobject_cast<AlarmWindow*>(w)) {
            EXPECT_EQ(alarms->Pages()->currentIndex(), 1) << "the alarm window keeps its page";
            forEveryPage(alarms, [&] { expectOnlyLanguage(alarms, language, QStringLiteral("alarms (open)"), failures); });
        } else if (qobject_cast<AuditWindow*>(w)) {
            expectOnlyLanguage(w, language, QStringLiteral("audit-trail (open)"), failures);
        }
    }
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        open += w->isVisible() && (qobject_cast<AlarmWindow*>(w) || qobject_cast<AuditWindow*>(w));
    EXPECT_EQ(open, 2) << "the alarm and audit windows stay open through the change";
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<AlarmWindow*>(w) || qobject_cast<AuditWindow*>(w))
            w->close();
    // Closes the graph's parent widget. The second ToggleMonitor turns the monitor off again.
    graph->parentWidget()->close();
    desktop->ToggleMonitor();
    // Deferred deletes are flushed so the closed windows are gone before the registered windows
    // are opened.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Each registered window is opened, settled, checked on every tab page, closed and deleted
    // before the next one opens.
    for (const RegisteredWindow& r : RegisteredWindows()) {
        QWidget* w = r.open(*desktop);
        ASSERT_NE(w, nullptr) << r.name.toStdString();
        settle();
        forEveryPage(w, [&] { expectOnlyLanguage(w, language, r.name, failures); });
        r.close(*desktop, w);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Each finding is reported on its own, followed by the total.
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " texts of the other language";
}

TEST_P(LanguageTest, NoTextIsClippedAtAnyRegisteredWindowsDefaultSize)
{
    startIn(GetParam());
    std::set<std::string> failures;
    // Same walk as above, with the clipping check in place of the word check.
    for (const RegisteredWindow& r : RegisteredWindows()) {
        QWidget* w = r.open(*desktop);
        ASSERT_NE(w, nullptr) << r.name.toStdString();
        settle();
        forEveryPage(w, [&] { findClipped(w, r.name, failures); });
        r.close(*desktop, w);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " clipped texts";
}

TEST_P(LanguageTest, DatesAndQtsOwnDialogsFollowTheLanguage)
{
    const int language = GetParam();
    startIn(language);
    // One locale for every date the windows show.
    EXPECT_EQ(QLocale().language(), language == English ? QLocale::English : QLocale::Hungarian);
    ExportDialogModel model(QDateTime(QDate(2026, 12, 13), QTime(8, 0)), QDateTime(QDate(2026, 12, 13), QTime(9, 0)),
                            {});
    ExportDialog dialog(model, &main());
    // The same date in each language's long format, as the export dialog's start field shows it.
    EXPECT_EQ(dialog.startDate()->text(),
              language == English ? QStringLiteral("13 December 2026") : QString::fromUtf8("2026. december. 13."));
    // Qt's file dialog in the chosen language.
    QFileDialog files(&main(), Msg("labExpSaveTitle"));
    files.setOption(QFileDialog::DontUseNativeDialog);
    files.setAcceptMode(QFileDialog::AcceptSave);
    // Reads Qt's own QFileDialog strings. In Hungarian they are only required to differ from the
    // English source texts.
    const QString lookIn = QCoreApplication::translate("QFileDialog", "Look in:");
    const QString save = QCoreApplication::translate("QFileDialog", "&Save");
    if (language == English) {
        EXPECT_EQ(lookIn, QStringLiteral("Look in:"));
        EXPECT_EQ(save, QStringLiteral("&Save"));
    } else {
        EXPECT_NE(lookIn, QStringLiteral("Look in:"));
        EXPECT_NE(save, QStringLiteral("&Save"));
    }
    std::set<std::string> failures;
    // The dialog is never shown. textsOf reads its widgets all the same.
    expectOnlyLanguage(&files, language, QStringLiteral("file dialog"), failures);
    for (const std::string& f : failures)
        ADD_FAILURE() << f;
}

// ------------------------------------------------------------------ this platform

TEST_P(LanguageTest, TheLocalDatabaseIsDescribedAsWhatItIsHere)
{
    startIn(GetParam());
    // The test requires the UsingJet flag, then expects the texts to name SQLite.
    ASSERT_TRUE(shellState().UsingJet);
    desktop->InfoPanel().show();
    settle();
    const InfoPanelLines lines = ComputeInfoPanel(shellState(), QString(), 1, 1);
    ConnectionDialogModel dialogModel(connection());
    ConnectionDialog dialog(dialogModel, &main());
    std::vector<Seen> texts = textsOf(&desktop->InfoPanel());
    for (const Seen& s : textsOf(&dialog))
        texts.push_back(s);
    texts.push_back({"mode", lines.mode});
    bool namesTheFile = false;
    for (const Seen& s : texts) {
        // A case-sensitive substring check: no text may contain "Access", "MDB" or "Windows", and
        // at least one must contain "SQLite".
        for (const char* other : {"Access", "MDB", "Windows"})
            EXPECT_FALSE(s.text.contains(QLatin1String(other))) << s.where.toStdString() << ": " << s.text.toStdString();
        namesTheFile = namesTheFile || s.text.contains(QLatin1String("SQLite"));
    }
    EXPECT_TRUE(namesTheFile) << "the local database is an SQLite file";
    EXPECT_TRUE(lines.mode.contains(QLatin1String("SQLite")));
    desktop->InfoPanel().hide();
}

// Texts built while the program runs (log lines, device descriptions, defaults of new
// rows) come from the catalogue, so they are in the language chosen when they are made.
TEST(LanguageSources, NoHungarianTextIsWrittenOutsideTheCatalogue)
{
    // Files whose Hungarian literals are not texts of the interface, and why.
    const std::map<QString, const char*> allowed{
        {"app/shell_controller.cpp", "the refusal of a second instance: fixed in both languages before the catalogue"},
        {"ui/models/skins.cpp", "the looks' own names; the menu shows the catalogue's captions"},
        {"events/event_engine.cpp", "the accented letters folded by the name comparison"},
        {"store/devhub_migrate.cpp", "codes and names written into the DevHub database"},
        {"ui/windows/window_registry.cpp", "demonstration data, in both languages"},
        {"ui/models/change_approval.h", "what a signature means, stored in the audit trail as it stands whatever the language"},
    };
    // A double-quoted literal on a single line, with backslash escapes. Capture 1 holds its
    // contents.
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    static const QRegularExpression accented(QString::fromUtf8("[áéíóöőúüűÁÉÍÓÖŐÚÜŰ]"));
    int files = 0;
    QDirIterator it(test::sourceDir() + "/src", {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Strips the source directory and "/src/" (5 characters), so ".../src/ui/x.cpp" becomes
        // "ui/x.cpp", the form of the allowed keys.
        const QString rel = path.mid(test::sourceDir().size() + 5);
        // Allowed files are counted as well.
        ++files;
        if (allowed.count(rel))
            continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        int n = 0;
        for (const QString& line : QString::fromUtf8(f.readAll()).split(u'\n')) {
            ++n;
            // Only the part before the first "//" is searched, so accented words in line comments
            // pass.
            const QString code = line.section(QStringLiteral("//"), 0, 0);
            for (auto m = literal.globalMatch(code); m.hasNext();) {
                const QString text = m.next().captured(1);
                EXPECT_FALSE(text.contains(accented))
                    << rel.toStdString() << ":" << n << " writes \"" << text.toStdString() << "\" past the catalogue";
            }
        }
    }
    // More than 100 files must be seen, so a wrong directory that yields nothing cannot pass.
    EXPECT_GT(files, 100);
}

// A plain fixture, since this test makes its own starts.
class LanguageRestart : public ::testing::Test, public UiFixture {};

// The database was made by a Hungarian start; the next start is in English.
TEST_F(LanguageRestart, TheCodeTablesSpeakTheLanguageOfTheStart)
{
    // The first start, in Hungarian, creates the database. The second start reads the same
    // database with the ini set to English.
    writeIni(true, QStringLiteral("LANGUAGE_ID=1038\n"));
    start();
    stop();
    writeIni(true, QStringLiteral("LANGUAGE_ID=1033\n"));
    // GTEST_FAIL also ends the test here.
    if (Catalogue::instance().languages().size() < 2)
        GTEST_FAIL() << "en.lng is not beside the tests";
    start();
    ASSERT_EQ(Catalogue::instance().selectedId(), English);
    // Code 1 of the threshold type table must carry the English catalogue's text, not the
    // Hungarian one left by the first start.
    std::unique_ptr<TpSQLQuery> q = NewPlainQuery(shell->DataModule().conMainConnection,
        QStringLiteral("SELECT Treshold_type_code_as_str FROM Treshold_type_code_to_string WHERE Treshold_type_code_as_int = 1"));
    ASSERT_TRUE(q->Open());
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Value(0).toString(), Msg("labTresholdTypeCode1"));
    EXPECT_NE(q->Value(0).toString(), QString::fromUtf8("felső határérték"));
}

// Runs each LanguageTest case once per language, named by languageName.
INSTANTIATE_TEST_SUITE_P(BothLanguages, LanguageTest, ::testing::Values(int(Catalogue::Hungarian), English),
                         languageName);

} // namespace

#pragma once
// The task id lists of table Event (Task_list, Task_list2) in the one form every writer
// uses: each id with at least three digits ("005"), comma separated, in execution order.
// The event window reads an id back as the first three characters of its entry, and an
// import must store what the window would, so that a configuration exported and read
// again compares equal.

#include <QList>
#include <QString>

namespace cvx {

// One task id as the lists hold it: "005", "042", "1234".
QString TaskIdText(int id);
// The comma text of the ids: "007,008".
QString TaskIdListText(const QList<int>& ids);
// Any comma text of task ids ("7, 8", "007,8") in the stored form; blanks and empty
// pieces are dropped, a piece that is no number is kept as it is.
QString NormaliseTaskIdList(const QString& commaText);

} // namespace cvx

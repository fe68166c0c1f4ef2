#pragma once
// The main database handle of the handlers under test, on a throw-away
// database: opened and published as db::Obj(), then closed again.
#include <memory>

#include "db/database.h"
#include "db/mysql.h"
#include "support/testenv.h"

namespace korvane::testsupport {

inline Result<std::shared_ptr<db::Database>> OpenMainDb(const FreshMysqlDatabase& database, int max_idle) {
  db::MysqlOptions options{MysqlUser(), MysqlPassword(), MysqlAddr(), database.Name(), 0, max_idle};
  auto opened = db::OpenMysql(options);
  if (opened.ok()) db::SetObj(opened.value);
  return opened;
}

inline void CloseMainDb(std::shared_ptr<db::Database>& db) {
  db::SetObj(db::Unopened("mysql"));
  if (db) db->Close();
  db.reset();
}

}  // namespace korvane::testsupport

// The attendance database. The cases that matter on every backend run once per
// backend: an SQLite file, the PostgreSQL server that scripts/pg-test.sh starts
// and names in KALVEROSTIN_PG_URL, and the Access path (.mdb through QODBC)
// against SQLite's ODBC driver, the one ODBC driver for a file that Linux has.
#include "storage/conexion.h"
#include "storage/mod_ado.h"

#include <QRegularExpression>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrl>
#include <QtTest>
#include <thread>
#include <unistd.h>

using namespace MOD_ado;
using R = ResultadoGrabacion;

namespace {

const QDateTime kMomento(QDate(2024, 3, 15), QTime(8, 5, 9));
const QVariant kNulo(QMetaType::fromType<QString>());

// A connection of the test's own, for checking and for planting rows: the
// SQLite file itself (also the one behind the .mdb name) or the server.
class Directa {
public:
    explicit Directa(const QString &ruta) : nombre_(QStringLiteral("directa_%1").arg(++n_))
    {
        const bool pg = motorDe(ruta) == Motor::PostgreSQL;
        const QUrl u(ruta);
        QSqlDatabase db = QSqlDatabase::addDatabase(pg ? "QPSQL" : "QSQLITE", nombre_);
        db.setDatabaseName(pg ? u.path().mid(1) : ruta);
        db.setHostName(u.host());
        db.setPort(u.port(5432));
        db.setUserName(u.userName());
        db.setPassword(u.password(QUrl::FullyDecoded));
        db.open();
    }
    ~Directa() { QSqlDatabase::removeDatabase(nombre_); }
    bool exec(const QString &sql, const QVariantList &valores = {})
    {
        QSqlQuery q(QSqlDatabase::database(nombre_, false));
        if (valores.isEmpty()) // the server prepares no DDL
            return q.exec(sql);
        q.prepare(sql);
        for (const QVariant &v : valores)
            q.addBindValue(v);
        return q.exec();
    }
    // Every row, its columns joined by | and the rows by ;
    QString filas(const QString &sql)
    {
        QSqlQuery q(QSqlDatabase::database(nombre_, false));
        QStringList r;
        for (q.exec(sql); q.next();) {
            QStringList columnas;
            for (int i = 0; i < q.record().count(); ++i)
                columnas << q.value(i).toString();
            r << columnas.join(u'|');
        }
        return r.join(u';');
    }

private:
    static inline int n_ = 0;
    QString nombre_;
};

QString fila(const TerminalRecord &t)
{
    return QStringLiteral("%1|%2|%3|%4|%5").arg(t.codigo).arg(t.descripcion, t.IP).arg(t.Tipo).arg(t.Com);
}

} // namespace

class TestStorageAdo : public QObject {
    Q_OBJECT

    enum class Base { SQLite, PostgreSQL, Odbc } base = Base::SQLite;
    QTemporaryDir dir;
    CadenaConexion cc;
    QString ruta;  // what Directa opens to look at cc's data
    QString fecha; // fechahora as text in Directa's SQL
    int caso = 0;
    QVector<TerminalRecord> Terminales;
    Incidencias DescripcionesIncidencias;

    static void motores(const QStringList &nombres = {"sqlite", "postgresql", "odbc"})
    {
        QTest::addColumn<QString>("motor"); // init() reads it from the tag
        for (const QString &n : nombres)
            QTest::newRow(qPrintable(n)) << n;
    }
    // A table made before the CHECKs existed and without a key: any value fits.
    void crearTablaAntigua()
    {
        QVERIFY(QDir().mkpath(QFileInfo(ruta).path()));
        QVERIFY(Directa(ruta).exec("CREATE TABLE terminales_1 (ID INTEGER, codigo INTEGER, descripcion TEXT, "
                                   "IP TEXT, Tipo INTEGER, Com TEXT)"));
    }

private slots:
    // Rows whose tag begins with a backend's name run on a new, empty database
    // of that backend; every other case on a new SQLite path.
    void init()
    {
        const QString tag = QString::fromUtf8(QTest::currentDataTag());
        base = tag.startsWith("postgresql") ? Base::PostgreSQL : tag.startsWith("odbc") ? Base::Odbc : Base::SQLite;
        fecha = "fechahora";
        ruta = dir.filePath(QStringLiteral("caso%1/d'atos/zeb.db").arg(++caso)); // a path is used as typed
        cc = {ruta, {}};
        if (base == Base::PostgreSQL) {
            ruta = qEnvironmentVariable("KALVEROSTIN_PG_URL");
            if (ruta.isEmpty())
                QSKIP("KALVEROSTIN_PG_URL no está definida: ejecute las pruebas con scripts/pg-test.sh");
            QVERIFY(Directa(ruta).exec("DROP TABLE IF EXISTS terminales_1, marcajes, \"Incidencias\", kalverostin_terminales"));
            // A new query string makes the module treat it as a database it has not prepared.
            cc = {ruta + QStringLiteral("?application_name=caso%1").arg(caso), {}};
            fecha = "to_char(fechahora, 'YYYY-MM-DD HH24:MI:SS')";
        } else if (base == Base::Odbc) {
            if (!QSqlDatabase::isDriverAvailable("QODBC"))
                QSKIP("Qt no tiene el controlador QODBC (paquete libqt6sql6-odbc)");
            fijarControladorOdbc("SQLite3", "Database");
            QCOMPARE(PrepararBaseDatos(cc), QString());
            QVERIFY(QFile::link(ruta, ruta + ".mdb"));
            cc = {ruta + ".mdb", "cl}ave;1"};
            if (const QString e = CargarTerminales(cc, Terminales); !e.isEmpty())
                QSKIP(qPrintable("Falta el controlador ODBC de SQLite (paquetes unixodbc y libsqliteodbc): " + e));
        }
    }
    void cleanup()
    {
        fijarControladorOdbc({});
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList());
    }

    void primerArranque_data()
    {
        QTest::addColumn<QString>("antes");
        QTest::newRow("sqlite sin carpeta") << "";
        QTest::newRow("sqlite archivo vacio") << "vacio";
        QTest::newRow("sqlite tabla antigua") << "antigua"; // only PrepararBaseDatos adds tables to it
        QTest::newRow("postgresql sin tablas") << "";
    }
    void primerArranque()
    {
        QFETCH(QString, antes);
        if (antes == "vacio")
            QVERIFY(QDir().mkpath(QFileInfo(ruta).path()) && QFile(ruta).open(QIODevice::WriteOnly));
        if (antes == "antigua") {
            crearTablaAntigua();
            QVERIFY(Directa(ruta).exec("INSERT INTO terminales_1 VALUES (7, 1, 'a', '', 0, '1')"));
            QCOMPARE(PrepararBaseDatos(cc), QString());
        }
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0), R::Insertado);
        QCOMPARE(CargarTerminales(cc, Terminales), QString());
        QCOMPARE(Terminales.size(), qsizetype(antes == "antigua"));
        QCOMPARE(CargarIncidencias(cc, DescripcionesIncidencias), QString());
        if (base == Base::SQLite)
            QCOMPARE(Directa(ruta).filas("PRAGMA journal_mode"), QString("wal"));
    }

    void terminales_data() { motores(); }
    void terminales()
    {
        const QString raro = "Puerta \"norte\"; DROP TABLE marcajes;--";
        QCOMPARE(InsertarTerminal(cc, "3", "O'Brien", QString(), "0", " 7 "), QString());
        QCOMPARE(InsertarTerminal(cc, "4", raro, raro, "2", "0"), QString());
        QCOMPARE(CargarTerminales(cc, Terminales), QString());
        QCOMPARE(Terminales.size(), 2);
        QCOMPARE(fila(Terminales[0]), QString("3|O'Brien||0|7")); // no IP is stored as text: the row loads
        QCOMPARE(fila(Terminales[1]), "4|" + raro + "|" + raro + "|2|0");

        const qint16 id = Terminales[1].ID;
        QCOMPARE(ModificarTerminal(cc, QString::number(id), "9", "Almacén d'Ana", "10.0.0.9", "1", "4"), QString());
        QCOMPARE(BorrarTerminal(cc, QString::number(Terminales[0].ID)), QString());
        QCOMPARE(BorrarTerminal(cc, "999"), QString());
        QCOMPARE(CargarTerminales(cc, Terminales), QString());
        QCOMPARE(Terminales.size(), 1);
        QCOMPARE(Terminales[0].ID, id);
        QCOMPARE(fila(Terminales[0]), QString("9|Almacén d'Ana|10.0.0.9|1|4"));
    }

    // The editor's boxes must hold 16-bit whole numbers; the table here has no
    // CHECKs, so the refusal has to come from the module.
    void numerosRechazados_data()
    {
        QTest::addColumn<QStringList>("v"); // codigo, Tipo, Com
        for (const char *codigo : {"", "3abc", "2.5", "99999"})
            QTest::addRow("codigo '%s'", codigo) << QStringList{codigo, "0", "1"};
        QTest::newRow("tipo vacio") << QStringList{"1", "", "1"};
        QTest::newRow("com texto") << QStringList{"1", "0", "COM3"};
    }
    void numerosRechazados()
    {
        QFETCH(QStringList, v);
        crearTablaAntigua();
        QVERIFY(!InsertarTerminal(cc, v[0], "Puerta", "", v[1], v[2]).isEmpty());
        Directa d(ruta);
        QCOMPARE(d.filas("SELECT count(*) FROM terminales_1"), QString("0"));
        QVERIFY(d.exec("INSERT INTO terminales_1 VALUES (1, 1, 'Puerta', '', 0, '1')"));
        QVERIFY(!ModificarTerminal(cc, "1", v[0], "Otra", "", v[1], v[2]).isEmpty());
        QCOMPARE(d.filas("SELECT descripcion FROM terminales_1"), QString("Puerta"));
    }

    // Whatever writes a new file, the table itself refuses what the loader could not read.
    void restriccionesDeLaTabla()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        Directa d(ruta);
        for (const QVariant &v : {QVariant("abc"), QVariant(""), QVariant(40000), kNulo})
            QVERIFY2(!d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, 0)", {v}), qPrintable(v.toString()));
        QVERIFY(!d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, ?)", {1, kNulo}));
        QVERIFY(d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, ?)", {"3", "0"}));
    }

    // Rows written by other software: the middle one of three is changed.
    void carga_data()
    {
        QTest::addColumn<QString>("columna");
        QTest::addColumn<QVariant>("valor");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("leido");
        QTest::newRow("com texto 3") << "Com" << QVariant("3") << "" << 3;
        QTest::newRow("com COM3") << "Com" << QVariant("COM3") << "" << 0;
        QTest::newRow("codigo 2.5") << "codigo" << QVariant(2.5) << "" << 2;
        QTest::newRow("codigo 3.5") << "codigo" << QVariant(3.5) << "" << 4;
        QTest::newRow("codigo texto 12") << "codigo" << QVariant("12") << "" << 12;
        QTest::newRow("codigo texto abc") << "codigo" << QVariant("abc") << "No coinciden los tipos" << 0;
        QTest::newRow("codigo 40000") << "codigo" << QVariant(40000) << "Desbordamiento" << 0;
        QTest::newRow("com 99999") << "Com" << QVariant("99999") << "Desbordamiento" << 0;
        for (const char *c : {"ID", "codigo", "IP", "descripcion", "Tipo", "Com"})
            QTest::addRow("%s nulo", c) << c << kNulo << "Uso no válido de Null" << 0;
    }
    void carga()
    {
        QFETCH(QString, columna);
        QFETCH(QVariant, valor);
        QFETCH(QString, error);
        QFETCH(int, leido);
        crearTablaAntigua();
        {
            Directa d(ruta);
            for (int i : {1, 2, 3})
                QVERIFY(d.exec("INSERT INTO terminales_1 VALUES (?, ?, 'x', '', 0, ?)", {i, i, QString::number(i)}));
            QVERIFY(d.exec("UPDATE terminales_1 SET " + columna + " = ? WHERE ID = 2", {valor}));
        }
        QCOMPARE(CargarTerminales(cc, Terminales), error);
        // A row that fails is not counted; the rows before it stay loaded.
        QCOMPARE(Terminales.size(), error.isEmpty() ? 3 : 1);
        QCOMPARE(Terminales[0].codigo, qint16(1));
        if (error.isEmpty())
            QCOMPARE(columna == "Com" ? Terminales[1].Com : Terminales[1].codigo, qint16(leido));
    }

    void marcajes_data() { motores(); }
    void marcajes()
    {
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento, 1, 0, 123456, 0), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento.addMSecs(700), 0, 5, 999, 1), R::Duplicado); // other card, same second
        QCOMPARE(GrabarMarcaje(cc, 4, kMomento, 1, 0, 123456, 0), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento.addSecs(1), 1, 0, 123456, 0), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 9, QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)), 2, 255, 4294967295u,
                               4294967295u),
                 R::Insertado);
        // Terminal clock times that daylight saving skips in Madrid and in Santiago de Chile: stored as given.
        for (const QDateTime &hueco : {QDateTime(QDate(2026, 3, 29), QTime(2, 15), QTimeZone::utc()),
                                       QDateTime(QDate(2026, 9, 6), QTime(0, 30), QTimeZone::utc())})
            QCOMPARE(GrabarMarcaje(cc, 5, hueco, 0, 0, 7, 0), R::Insertado);
        QString esperado("2024-03-15 08:05:09|3|0|1|123456|0|0|1;2024-03-15 08:05:09|4|0|1|123456|0|0|1;"
                         "2024-03-15 08:05:10|3|0|1|123456|0|0|1;1999-12-31 23:59:59|9|255|2|4294967295|4294967295|0|1;"
                         "2026-03-29 02:15:00|5|0|0|7|0|0|1;2026-09-06 00:30:00|5|0|0|7|0|0|1");
        if (base == Base::Odbc) // SQLite's ODBC driver writes a bound timestamp with its milliseconds
            esperado.replace(QRegularExpression("(:\\d\\d)\\|"), "\\1.000|");
        QCOMPARE(Directa(ruta).filas("SELECT " + fecha + ", numero_terminal, codigo_incidencia, entrada_salida, tarjeta, "
                                     "subcodigo, tipo, CASE WHEN habilitado THEN 1 ELSE 0 END FROM marcajes ORDER BY id"),
                 esperado);
    }

    // The cursor moves with each stored punch, in its transaction. A punch the
    // database refuses (a trigger's veto) while it takes other writes is set
    // aside into rechazados.csv on the third refusal, and the cursor passes it;
    // a database at fault (a missing table) never sets anything aside.
    void cursorYRechazos_data() { motores({"sqlite", "postgresql"}); }
    void cursorYRechazos()
    {
        Marcaje m;
        m.numeroTerminal = 3;
        m.fechaHora = kMomento;
        m.tarjeta = 12;
        Marcaje vetado = m;
        vetado.fechaHora = kMomento.addSecs(60);
        vetado.tarjeta = 666;
        QFile::remove(AlmacenMarcajes(cc).ArchivoRechazados());
        {
            AlmacenMarcajes a(cc);
            QCOMPARE(a.Cursor("T3"), std::nullopt);
            QCOMPARE(a.Grabar(m, "T3", 5), R::Insertado);
            QCOMPARE(a.Grabar(m, "T3", 9), R::Duplicado);
            QCOMPARE(a.Cursor("T3"), std::optional<int>(5));
            QCOMPARE(a.FijarCursor("T3", 7), QString());
        }
        Directa d(ruta);
        const bool pg = base == Base::PostgreSQL;
        // Card 999 meets a fault of the database itself instead.
        QVERIFY(pg ? d.exec("CREATE OR REPLACE FUNCTION veto() RETURNS trigger AS $$ BEGIN IF NEW.tarjeta = 666 THEN "
                            "RAISE EXCEPTION 'tarjeta vetada'; END IF; IF NEW.tarjeta = 999 THEN "
                            "RAISE EXCEPTION 'disco lleno' USING ERRCODE = 'disk_full'; END IF; RETURN NEW; END $$ "
                            "LANGUAGE plpgsql") &&
                         d.exec("CREATE TRIGGER veto BEFORE INSERT ON marcajes FOR EACH ROW EXECUTE FUNCTION veto()")
                   : d.exec("CREATE TRIGGER veto BEFORE INSERT ON marcajes WHEN NEW.tarjeta = 666 "
                            "BEGIN SELECT RAISE(ABORT, 'tarjeta vetada'); END") &&
                         d.exec("CREATE TRIGGER fallo BEFORE INSERT ON marcajes WHEN NEW.tarjeta = 999 "
                                "BEGIN SELECT json('x'); END"));
        AlmacenMarcajes a(cc);
        QString error;
        QCOMPARE(a.Cursor("T3"), std::optional<int>(7));
        QCOMPARE(a.Grabar(vetado, "T3", 8, &error), R::Rechazado);
        QVERIFY2(error.contains("tarjeta vetada"), qPrintable(error));
        QCOMPARE(a.Grabar(vetado, "T3", 8), R::Rechazado);
        QCOMPARE(a.Cursor("T3"), std::optional<int>(7));
        QCOMPARE(a.Grabar(vetado, "T3", 8), R::Apartado);
        QCOMPARE(a.Cursor("T3"), std::optional<int>(8));
        QFile f(a.ArchivoRechazados());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lineas = f.readAll().split('\n');
        QCOMPARE(lineas.size(), 3);
        QVERIFY2(lineas[1].startsWith("3;2024-03-15 08:06:09;") && lineas[1].contains(";666;") &&
                     lineas[1].contains("tarjeta vetada"), lineas[1].constData());
        QCOMPARE(d.filas("SELECT count(*) FROM marcajes"), QString("1"));

        // In a batch the punch before the vetoed one is stored and the batch
        // stops at it, until it is set aside and the rest follows.
        const auto lote = [&](std::initializer_list<int> tarjetas) {
            QVector<AlmacenMarcajes::EnLote> l;
            for (int t : tarjetas) {
                Marcaje x = m;
                x.fechaHora = kMomento.addSecs(60 * t);
                x.tarjeta = t;
                l.append({x, 10 + int(l.size())});
            }
            return l;
        };
        for (int intento = 1; intento <= AlmacenMarcajes::kIntentosRechazo; ++intento) {
            const bool ultimo = intento == AlmacenMarcajes::kIntentosRechazo;
            const auto r = a.GrabarLote("T3", lote({1, 666, 2}));
            QCOMPARE(r.parada, ultimo ? R::Insertado : R::Rechazado);
            QCOMPARE(QList<int>({r.insertados, r.duplicados, r.apartados, r.hechos}),
                     ultimo ? QList<int>({1, 1, 1, 3}) : QList<int>({intento == 1, intento > 1, 0, 1}));
            const QString texto = ultimo ? r.apartadosTexto.join("") : r.error;
            QVERIFY2(texto.contains("tarjeta vetada") && (!ultimo || texto.startsWith("2024-03-15 19:11:09 tarjeta 666 (")),
                     qPrintable(texto));
            QCOMPARE(a.Cursor("T3"), std::optional<int>(ultimo ? 12 : 10));
        }
        // A fault of the database in mid-batch stores nothing of it and counts no refusal.
        const auto r = a.GrabarLote("T3", lote({3, 999}));
        QCOMPARE(QList<int>({int(r.parada), r.insertados, r.hechos}), QList<int>({int(R::ErrorBaseDatos), 0, 0}));
        QCOMPARE(a.Rechazos("T3"), 0);
        QCOMPARE(d.filas("SELECT tarjeta FROM marcajes ORDER BY id"), QString("12;1;2"));
        const QByteArray apartada = f.readAll();
        QVERIFY2(apartada.startsWith("3;2024-03-15 19:11:09;") && apartada.count('\n') == 1, apartada.constData());
        const qint64 tamano = f.size();

        QVERIFY(d.exec("DROP TABLE marcajes"));
        for (int i = 0; i < AlmacenMarcajes::kIntentosRechazo + 1; ++i)
            QCOMPARE(a.Grabar(m, "T3", 9), R::ErrorBaseDatos);
        QCOMPARE(a.GrabarLote("T3", lote({4})).parada, R::ErrorBaseDatos);
        QCOMPARE(a.Cursor("T3"), std::optional<int>(12));
        QCOMPARE(f.size(), tamano);
        if (pg)
            QVERIFY(d.exec("DROP FUNCTION veto()"));
    }

    // Two collectors on one server never download the same terminal at once;
    // a collector that ends (its connection gone) holds nothing.
    void unColectorPorTerminal_data() { motores({"sqlite", "postgresql"}); }
    void unColectorPorTerminal()
    {
        const bool pg = base == Base::PostgreSQL;
        auto a = std::make_unique<AlmacenMarcajes>(cc);
        AlmacenMarcajes b(cc);
        QVERIFY(a->TomarTerminal("IP 10.0.0.1 #3"));
        QCOMPARE(b.TomarTerminal("IP 10.0.0.1 #3"), !pg);
        QVERIFY(b.TomarTerminal("IP 10.0.0.2 #3"));
        a->SoltarTerminal("IP 10.0.0.1 #3");
        QVERIFY(b.TomarTerminal("IP 10.0.0.1 #3"));
        QVERIFY(a->TomarTerminal("COM1 #3"));
        a.reset(); // the server ends the closed session, and frees its locks, a moment later
        QTRY_VERIFY_WITH_TIMEOUT(b.TomarTerminal("COM1 #3"), 10000);
    }

    // More punches than one transaction takes, every one twice.
    void lotes_data() { motores({"sqlite", "postgresql"}); }
    void lotes()
    {
        QVector<Marcaje> lote(1200);
        for (int i = 0; i < lote.size(); ++i) {
            lote[i].numeroTerminal = 1 + i % 2;
            lote[i].fechaHora = kMomento.addSecs(i / 4);
        }
        const ResumenGrabacion r = GrabarMarcajes(cc, lote);
        QCOMPARE(r.error, QString());
        QCOMPARE(r.insertados, 600);
        QCOMPARE(r.duplicados, 600);
        QCOMPARE(Directa(ruta).filas("SELECT count(*) FROM marcajes WHERE entrada_salida IS NULL"), QString("600"));
    }

    // One batch of terminal 3: the first punch of each second is stored; a
    // later one of that second, in the batch or already in the table, is a
    // duplicate. The cursor ends on the last punch, a duplicate here.
    void loteConDuplicados_data() { motores({"sqlite", "postgresql"}); }
    void loteConDuplicados()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        Directa d(ruta);
        QVERIFY(d.exec("INSERT INTO marcajes (fechahora, numero_terminal, tarjeta) VALUES (?, 3, 90), (?, 4, 91)",
                       {"2024-03-15 08:05:10", "2024-03-15 08:05:11"}));
        QVector<AlmacenMarcajes::EnLote> lote;
        for (const auto &[ms, tarjeta] : {std::pair{0, 1}, {500, 2}, {1000, 3}, {2000, 4}, {2999, 5}, {0, 6}}) {
            Marcaje m;
            m.numeroTerminal = 3;
            m.fechaHora = kMomento.addMSecs(ms);
            m.tarjeta = tarjeta;
            lote.append({m, 100 + tarjeta});
        }
        AlmacenMarcajes a(cc);
        for (int vez : {1, 2}) {
            const AlmacenMarcajes::ResultadoLote r = a.GrabarLote("T3", lote);
            QCOMPARE(QList<int>({int(r.parada), r.insertados, r.duplicados, r.hechos}),
                     QList<int>({int(R::Insertado), vez == 1 ? 2 : 0, vez == 1 ? 4 : 6, 6}));
            QCOMPARE(a.Cursor("T3"), std::optional<int>(106));
        }
        QCOMPARE(d.filas("SELECT " + fecha + ", numero_terminal, tarjeta FROM marcajes ORDER BY id"),
                 QString("2024-03-15 08:05:10|3|90;2024-03-15 08:05:11|4|91;"
                         "2024-03-15 08:05:09|3|1;2024-03-15 08:05:11|3|4"));
    }

    // Collectors storing the same punches at once, punch by punch and in
    // batches, each on its own connection: one row per terminal and second, no faults.
    void escritoresALaVez_data() { motores({"sqlite", "postgresql"}); }
    void escritoresALaVez()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        std::array<QAtomicInt, 3> resultados{};
        const CadenaConexion destino = cc;
        auto descarga = [&](bool alReves) {
            for (int i = 0; i < 60; ++i) {
                const int s = alReves ? 59 - i : i;
                for (int terminal : {1, 2})
                    resultados[int(GrabarMarcaje(destino, terminal, kMomento.addSecs(s), 0, 0, quint32(s), 0))].ref();
            }
        };
        // Collectors storing batches of 8 seconds per terminal, overlapping each other's.
        auto porLotes = [&](bool alReves) {
            AlmacenMarcajes a(destino);
            for (int desde = 0; desde < 60; desde += 8)
                for (int terminal : {1, 2}) {
                    QVector<AlmacenMarcajes::EnLote> lote;
                    for (int i = desde; i < std::min(desde + 8, 60); ++i) {
                        Marcaje m;
                        m.numeroTerminal = terminal;
                        m.fechaHora = kMomento.addSecs(alReves ? 59 - i : i);
                        lote.append({m, i + 1});
                    }
                    const AlmacenMarcajes::ResultadoLote r = a.GrabarLote(QString::number(terminal), lote);
                    resultados[int(R::Insertado)].fetchAndAddRelaxed(r.insertados);
                    if (r.parada != R::Insertado)
                        resultados[int(R::ErrorBaseDatos)].ref();
                }
        };
        {
            std::vector<std::jthread> hilos;
            for (bool alReves : {false, true})
                hilos.emplace_back(descarga, alReves);
            for (bool alReves : {false, false, true})
                hilos.emplace_back(porLotes, alReves);
        }
        QCOMPARE(resultados[int(R::ErrorBaseDatos)].loadRelaxed(), 0);
        QCOMPARE(resultados[int(R::Insertado)].loadRelaxed(), 120);
        QCOMPARE(Directa(ruta).filas("SELECT count(*) FROM marcajes"), QString("120"));
    }

    // A path that is a folder, a file that is no database, a read-only file,
    // a file removed after a batch: a batch goes in whole or not at all,
    // saying why, nothing foreign is overwritten, and what is stored is in the
    // file at that path (a removed one comes back with its tables).
    void baseInutilizable_data()
    {
        QTest::addColumn<QString>("fallo");
        for (const char *f : {"carpeta", "ajeno", "solo lectura", "borrada"})
            QTest::newRow(f) << QString(f);
    }
    void baseInutilizable()
    {
        QFETCH(QString, fallo);
        const auto lote = [](int desde) {
            QVector<AlmacenMarcajes::EnLote> l;
            for (int i = desde; i < desde + 3; ++i) {
                Marcaje m;
                m.numeroTerminal = 3;
                m.fechaHora = kMomento.addSecs(60 * i);
                m.tarjeta = i;
                l.append({m, i + 1});
            }
            return l;
        };
        QCOMPARE(PrepararBaseDatos(cc), QString());
        const QByteArray ajeno = QByteArray("no es una base de datos\n").repeated(50);
        CadenaConexion rota = cc;
        if (fallo == "carpeta") {
            rota.RutaBaseDatos = ruta + ".d";
            QVERIFY(QDir().mkpath(rota.RutaBaseDatos));
        } else if (fallo == "ajeno") {
            rota.RutaBaseDatos = ruta + ".txt";
            QFile f(rota.RutaBaseDatos);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(ajeno) == ajeno.size());
        } else if (fallo == "solo lectura") { // immutable even for root
            if (::geteuid() == 0 ? QProcess::execute("chattr", {"+i", ruta}) != 0
                                 : !QFile::setPermissions(ruta, QFile::ReadOwner))
                QSKIP("cannot make a file read-only here");
        }
        const auto restaurar = qScopeGuard([&] {
            if (fallo == "solo lectura" && ::geteuid() == 0)
                QProcess::execute("chattr", {"-i", ruta});
        });
        AlmacenMarcajes a(rota);
        if (fallo == "borrada") {
            QCOMPARE(a.GrabarLote("T3", lote(0)).hechos, 3);
            for (const char *sufijo : {"", "-wal", "-shm"})
                QFile::remove(ruta + sufijo);
        }
        const auto r = a.GrabarLote("T3", lote(3));
        const bool guarda = fallo == "borrada";
        QVERIFY2(guarda ? r.hechos == 3 : r.parada == R::ErrorBaseDatos && r.hechos == 0 && !r.error.isEmpty(),
                 qPrintable(r.error));
        if (fallo == "ajeno") {
            QFile f(rota.RutaBaseDatos);
            QVERIFY(f.open(QIODevice::ReadOnly) && f.readAll() == ajeno);
        }
        QCOMPARE(Directa(ruta).filas("SELECT tarjeta FROM marcajes ORDER BY tarjeta"), QString(guarda ? "3;4;5" : ""));
    }

    void incidencias_data() { motores(); }
    void incidencias()
    {
        const QString hostil = "x'); DELETE FROM terminales_1; --";
        DescripcionesIncidencias.fill(QString());
        for (int c = 100; c >= 0; --c) // inserted backwards: the order comes from codigo
            QCOMPARE(GrabarIncidencia(cc, c, c == 5 ? QVariant() : c == 2 ? QVariant(hostil) : QVariant(QString("inc %1").arg(c))),
                 R::Insertado);
        QCOMPARE(GrabarIncidencia(cc, 7, QString("otra")), R::Duplicado);
        QCOMPARE(CargarIncidencias(cc, DescripcionesIncidencias), QString("El subíndice está fuera del intervalo"));
        const auto &d = DescripcionesIncidencias;
        QCOMPARE(QStringList({d[0], d[5], d[7], d[99]}), QStringList({"inc 0", "", "inc 7", "inc 99"}));

        Directa directa(ruta);
        QVERIFY(directa.exec("DELETE FROM \"Incidencias\" WHERE codigo >= 3"));
        QVERIFY(directa.exec("UPDATE \"Incidencias\" SET descripcion = ? WHERE codigo = 1", {"Médico"}));
        QCOMPARE(CargarIncidencias(cc, DescripcionesIncidencias), QString());
        QCOMPARE(QStringList({d[1], d[2], d[3]}), QStringList({"Médico", hostil, "inc 3"})); // beyond the rows: the earlier text stays
        QVERIFY(directa.exec("DROP TABLE \"Incidencias\""));
        QVERIFY(!CargarIncidencias(cc, DescripcionesIncidencias).isEmpty());
        QCOMPARE(DescripcionesIncidencias[1], QString("Médico"));
    }

    // A backend that cannot be reached: every operation says why, in words
    // that name the database without its password, and creates nothing.
    void inaccesible_data()
    {
        QTest::addColumn<QString>("destino");
        QTest::addColumn<QString>("palabra");
        QTest::newRow("mdb sin controlador de Access") << "/x/zeb.mdb" << "controlador ODBC de Microsoft Access";
        QTest::newRow("accdb sin controlador de Access") << "/x/ZEB.ACCDB" << "Use una base de datos SQLite";
        QTest::newRow("servidor ausente") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/zeb" << "u:***@127.0.0.1:1/zeb";
        QTest::newRow("direccion sin base") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/" << "no es válida";
        QTest::newRow("parametro desconocido") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/zeb?sslmode=require&ssl=1"
                                               << "parámetros desconocidos: ssl (";
        // QPSQL turns ';' into a blank: the rest would be another libpq option.
        QTest::newRow("punto y coma") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/zeb?application_name=a;sslmode=disable"
                                      << "valores no válidos en: application_name";
        QTest::newRow("modo desconocido") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/zeb?sslmode=siempre"
                                          << "valores no válidos en: sslmode";
    }
    void inaccesible()
    {
        QFETCH(QString, destino);
        QFETCH(QString, palabra);
        const CadenaConexion otra{destino, "Cl4ve-Secreta"};
        QString e1, e2;
        QCOMPARE(GrabarMarcaje(otra, 1, kMomento, 0, 0, 1, 0, &e1), R::ErrorBaseDatos);
        QCOMPARE(GrabarIncidencia(otra, 1, QString("x"), &e2), R::ErrorBaseDatos);
        const QStringList errores{PrepararBaseDatos(otra), CargarTerminales(otra, Terminales), CargarIncidencias(otra, DescripcionesIncidencias),
                                  InsertarTerminal(otra, "1", "a", "", "0", "1"),
                                  ModificarTerminal(otra, "1", "1", "a", "", "0", "1"), BorrarTerminal(otra, "1"),
                                  GrabarMarcajes(otra, QVector<Marcaje>(1)).error, e1, e2};
        for (const QString &e : errores)
            QVERIFY2(e.contains(palabra) && !e.contains("Cl4ve"), qPrintable(e));
        QVERIFY(!QFileInfo::exists(destino));
    }

    // The URL's parameters reach libpq, against the server's TLS-only user
    // and its private CA; the password may come from libpq's password file.
    void postgresqlSeguro_data()
    {
        QTest::addColumn<QString>("destino");
        QTest::addColumn<bool>("archivoClaves");
        QTest::addColumn<bool>("conecta");
        QTest::addColumn<QString>("esperado"); // application_name when it connects, else words of the error
        const QString tls = qEnvironmentVariable("KALVEROSTIN_PG_TLS_URL");
        if (tls.isEmpty())
            QSKIP("KALVEROSTIN_PG_TLS_URL no está definida: ejecute las pruebas con scripts/pg-test.sh (y openssl)");
        const QString verificar = "?sslmode=verify-full&sslrootcert="
                                  + QUrl::toPercentEncoding(qEnvironmentVariable("KALVEROSTIN_PG_CA"));
        QUrl sinClave(tls);
        sinClave.setPassword({});
        QTest::newRow("verify-full con la CA") << tls + verificar << false << true << "kalverostin";
        QTest::newRow("archivo de claves") << sinClave.toString() + verificar << true << true << "kalverostin";
        QTest::newRow("comilla en un valor") << tls + verificar + "&application_name=x%27%20sslmode%3D%27disable"
                                             << false << true << "x' sslmode='disable";
        QTest::newRow("otro nombre de servidor") << QString(tls).replace("@localhost:", "@127.0.0.1:") + verificar
                                                 << false << false << "certificado del servidor no es válido";
        QTest::newRow("sin cifrado") << tls + "?sslmode=disable" << false << false << "no encryption";
    }
    void postgresqlSeguro()
    {
        QFETCH(QString, destino);
        QFETCH(bool, archivoClaves);
        QFETCH(bool, conecta);
        QFETCH(QString, esperado);
        const QString clave = QUrl(qEnvironmentVariable("KALVEROSTIN_PG_TLS_URL")).password();
        QTemporaryFile claves;
        if (archivoClaves) {
            QVERIFY(claves.open()); // owner-only, as libpq demands
            claves.write(("*:*:*:*:" + clave + "\n").toUtf8());
            claves.close();
            qputenv("PGPASSFILE", claves.fileName().toLocal8Bit());
        }
        const auto restaurar = qScopeGuard([] { qunsetenv("PGPASSFILE"); });
        const CadenaConexion tls{destino, {}};
        if (!conecta) {
            const QString e = PrepararBaseDatos(tls);
            QVERIFY2(e.contains(esperado) && !e.contains(clave), qPrintable(e));
            return;
        }
        Conexion con(tls);
        QVERIFY2(con.error().isEmpty(), qPrintable(con.error()));
        QSqlQuery q(con.db());
        QVERIFY(q.exec("SELECT current_setting('application_name'), ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), esperado);
        QVERIFY(q.value(1).toBool());
    }

    void rutaParaMostrar_data()
    {
        QTest::addColumn<QString>("destino");
        QTest::addColumn<QString>("mostrada");
        QTest::newRow("archivo") << "/datos/zeb.db" << "/datos/zeb.db";
        QTest::newRow("clave con arroba y dos puntos") << "postgresql://ana:a:b@c@db:5432/x" << "postgresql://ana:***@db:5432/x";
        QTest::newRow("clave codificada") << "postgresql://ana:a%40b@db/x" << "postgresql://ana:***@db/x";
        QTest::newRow("sin clave") << "postgresql://ana@db/x" << "postgresql://ana@db/x";
        QTest::newRow("sin usuario") << "postgresql://db:5432/x" << "postgresql://db:5432/x";
        QTest::newRow("arroba en un parametro") << "postgresql://ana:s3@db/x?application_name=a@b"
                                                << "postgresql://ana:***@db/x?application_name=a@b";
        QTest::newRow("clave como parametro") << "postgresql://ana@db/x?sslmode=require&password=s3"
                                              << "postgresql://ana@db/x?sslmode=require&password=***";
    }
    void rutaParaMostrar()
    {
        QFETCH(QString, destino);
        QTEST(RutaParaMostrar(destino), "mostrada");
    }
};

QTEST_GUILESS_MAIN(TestStorageAdo)
#include "test_storage_ado.moc"

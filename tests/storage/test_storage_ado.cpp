// The attendance database. Cases that matter on every backend run once per
// backend: an SQLite file, the PostgreSQL server of scripts/pg-test.sh
// (KALVEROSTIN_PG_URL), and the Access path (.mdb through QODBC) against
// SQLite's ODBC driver, the one ODBC driver for a file that Linux has.
#include "storage/conexion.h"
#include "storage/estado_terminales.h"
#include "storage/interno.h"
#include "storage/mod_ado.h"
#include "tests/storage/consulta.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUrl>
#include <QtTest>
#include <thread>
#include <unistd.h>

using namespace MOD_ado;
using R = ResultadoGrabacion;
using Lote = QVector<MarcajeLeido>;

namespace {

const QDateTime kMomento(QDate(2024, 3, 15), QTime(8, 5, 9));
const QVariant kNulo(QMetaType::fromType<QString>());

// The rows of consultar() joined by ';'.
QString sql(const QString &ruta, const QString &sentencia, const QVariantList &valores = {})
{
    return consultar(ruta, sentencia, valores).join(u';');
}

Marcaje marcaje(int terminal, qint64 ms, const QVariant &tarjeta = {}, const QVariant &entradaSalida = {},
                const QVariant &incidencia = {}, const QVariant &subcodigo = {})
{
    return {terminal, kMomento.addMSecs(ms), entradaSalida, incidencia, tarjeta, subcodigo};
}

std::optional<int> posicion(const std::optional<CursorTerminal> &c) { return c ? std::optional(c->posicion) : std::nullopt; }

// Terminal 3's punches of these cards, each at its card's minute, with ring
// positions from `siguiente` on.
Lote lote(std::initializer_list<int> tarjetas, int siguiente = 10)
{
    Lote l;
    for (int t : tarjetas)
        l.append({marcaje(3, 60000 * t, t), 0, siguiente++, {}});
    return l;
}

// Parameters that make libpq check the server's certificate against the CA of scripts/pg-test.sh.
QString verificar() { return "?sslmode=verify-full&sslrootcert=" + QUrl::toPercentEncoding(qEnvironmentVariable("KALVEROSTIN_PG_CA")); }

} // namespace

class TestStorageAdo : public QObject {
    Q_OBJECT

    enum class Base { SQLite, PostgreSQL, Odbc } base = Base::SQLite;
    QTemporaryDir dir;
    CadenaConexion cc;
    QString ruta;  // where sql() looks at cc's data
    QString fecha; // fechahora as text in sql()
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
        QCOMPARE(sql(ruta, "CREATE TABLE terminales_1 (ID INTEGER, codigo INTEGER, descripcion TEXT, IP TEXT, "
                           "Tipo INTEGER, Com TEXT)"), QString());
    }
    // The terminal table as loaded, a row per terminal, then the error if any.
    QString cargar()
    {
        const QString e = CargarTerminales(cc, Terminales);
        QStringList r;
        for (const TerminalRecord &t : std::as_const(Terminales))
            r << QStringLiteral("%1|%2|%3|%4|%5|%6").arg(t.ID).arg(t.codigo).arg(t.descripcion, t.IP).arg(t.Tipo).arg(t.Com);
        return (r << e).join(u';');
    }
private slots:
    // A row whose tag begins with a backend's name runs on a new, empty
    // database of that backend; any other on a new SQLite path.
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
            QCOMPARE(sql(ruta, "DROP TABLE IF EXISTS terminales_1, marcajes, \"Incidencias\", kalverostin_terminales"),
                     QString());
            // A new query string: a database the module has not prepared yet.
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

    // Hostile texts round-trip; whatever writes the table, it refuses what the
    // loader could not read back.
    void terminales_data() { motores(); }
    void terminales()
    {
        const QString raro = "Puerta \"norte\"; DROP TABLE marcajes;--";
        QCOMPARE(InsertarTerminal(cc, "3", "O'Brien", QString(), "0", " 7 "), QString());
        QCOMPARE(InsertarTerminal(cc, "4", raro, raro, "2", "0"), QString());
        QCOMPARE(cargar(), "1|3|O'Brien||0|7;2|4|" + raro + "|" + raro + "|2|0;"); // no IP is stored as text
        QCOMPARE(ModificarTerminal(cc, "2", "9", "Almacén d'Ana", "10.0.0.9", "1", "4"), QString());
        QCOMPARE(BorrarTerminal(cc, "1") + BorrarTerminal(cc, "999"), QString());
        QCOMPARE(cargar(), QString("2|9|Almacén d'Ana|10.0.0.9|1|4;"));
        const QString insertar = "INSERT INTO terminales_1 (codigo, \"Tipo\") VALUES (?, ?)";
        for (const QVariantList &v : {QVariantList{"abc", 0}, {"", 0}, {40000, 0}, {kNulo, 0}, {1, kNulo}})
            QVERIFY2(sql(ruta, insertar, v).startsWith("error"), qPrintable(v[0].toString()));
        QCOMPARE(sql(ruta, insertar, {"3", "0"}), QString());
    }

    // A table made by other software or an older version, without CHECKs
    // nor a key: the module refuses what the editor's boxes cannot hold
    // (16-bit whole numbers); PrepararBaseDatos keeps its rows and adds the
    // other tables; a row that does not convert stops the load after the rows
    // before it. An empty file (a creation left half done) gets its tables.
    void tablaAntigua()
    {
        crearTablaAntigua();
        QCOMPARE(sql(ruta, "INSERT INTO terminales_1 VALUES (7, 1, 'Puerta', '', 0, '1')"), QString());
        const QStringList casos[] = {{"", "0", "1"}, {"3abc", "0", "1"}, {"2.5", "0", "1"}, {"99999", "0", "1"},
                                     {"1", "", "1"}, {"1", "0", "COM3"}}; // codigo, Tipo, Com
        for (const QStringList &v : casos)
            QVERIFY2(!InsertarTerminal(cc, v[0], "Otra", "", v[1], v[2]).isEmpty()
                         && !ModificarTerminal(cc, "7", v[0], "Otra", "", v[1], v[2]).isEmpty(), qPrintable(v.join(',')));
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0), R::Insertado);
        QCOMPARE(cargar() + CargarIncidencias(cc, DescripcionesIncidencias), QString("7|1|Puerta||0|1;"));

        struct Carga { QString columna; QVariant valor; QString fila; }; // fila: the middle row as loaded, or the error
        std::vector<Carga> cargas{{"Com", "COM3", "2|2|x||0|0"}, {"codigo", 3.5, "2|4|x||0|2"}, {"codigo", "12", "2|12|x||0|2"},
                                  {"codigo", "abc", "No coinciden los tipos"}, {"codigo", 40000, "Desbordamiento"},
                                  {"Com", "99999", "Desbordamiento"}};
        for (const char *c : {"ID", "codigo", "IP", "descripcion", "Tipo", "Com"})
            cargas.push_back({c, kNulo, "Uso no válido de Null"});
        for (const auto &[columna, valor, fila] : cargas) {
            QCOMPARE(sql(ruta, "DELETE FROM terminales_1"), QString());
            for (int i : {1, 2, 3})
                QCOMPARE(sql(ruta, "INSERT INTO terminales_1 VALUES (?, ?, 'x', '', 0, ?)", {i, i, QString::number(i)}), QString());
            QCOMPARE(sql(ruta, "UPDATE terminales_1 SET " + columna + " = ? WHERE ID = 2", {valor}), QString());
            QCOMPARE(cargar(), "1|1|x||0|1;" + fila + (fila.contains('|') ? ";3|3|x||0|3;" : ""));
        }

        cc.RutaBaseDatos = ruta + "-vacio.db";
        QVERIFY(QFile(cc.RutaBaseDatos).open(QIODevice::WriteOnly));
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0), R::Insertado);
        QCOMPARE(cargar() + CargarIncidencias(cc, DescripcionesIncidencias), QString());
        QCOMPARE(sql(cc.RutaBaseDatos, "PRAGMA journal_mode"), QString("wal"));
    }

    // A punch is stored unless a row has its terminal, second, card, in/out,
    // incidence and subcode (NULL alike to NULL): the same ring record read
    // again. Each pair goes punch by punch, as one batch, and as a batch after
    // the first is stored. Every column is stored as given.
    void marcajes_data() { motores(); }
    void marcajes()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        const Marcaje a = marcaje(3, 0, 123456, 1, 0, 0);
        const std::tuple<const char *, Marcaje, Marcaje, int> pares[] = { // the pair, rows it leaves
            {"el mismo", a, marcaje(3, 700, 123456, 1, 0, 0), 1},
            {"los mismos nulos", marcaje(3, 0, 123456), marcaje(3, 0, 123456), 1}, // as the importer may leave them
            {"otra tarjeta", a, marcaje(3, 0, 999, 1, 0, 0), 2},
            {"entrada y salida", marcaje(3, 0, 123456, 0, 0, 0), a, 2},
            {"otra incidencia", a, marcaje(3, 0, 123456, 1, 5, 0), 2},
            {"otro subcodigo", a, marcaje(3, 0, 123456, 1, 0, 1), 2},
            {"nulo y cero", a, marcaje(3, 0, 123456, 1, 0), 2},
            {"otro terminal", a, marcaje(4, 0, 123456, 1, 0, 0), 2},
            {"otro segundo", a, marcaje(3, 1000, 123456, 1, 0, 0), 2}};
        for (const auto &[nombre, primero, segundo, filas] : pares) {
            QList<int> dejadas; // per way: rows reported stored, rows in the table
            for (int via : {0, 1, 2}) {
                QCOMPARE(sql(ruta, "DELETE FROM marcajes"), QString());
                int insertados = via == 1 ? GrabarMarcajes(cc, {primero, segundo}).insertados
                                          : GrabarMarcaje(cc, primero) == R::Insertado;
                if (via == 0)
                    insertados += GrabarMarcaje(cc, segundo) == R::Insertado;
                else if (via == 2)
                    insertados += GrabarMarcajes(cc, {segundo}).insertados;
                dejadas << insertados << sql(ruta, "SELECT count(*) FROM marcajes").toInt();
            }
            QVERIFY2(dejadas == QList<int>(6, filas), nombre);
        }
        QCOMPARE(sql(ruta, "DELETE FROM marcajes"), QString());
        QCOMPARE(GrabarMarcaje(cc, a), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 9, QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)), 2, 255, 4294967295u,
                               4294967295u),
                 R::Insertado);
        // Terminal clock times that daylight saving skips in Madrid and in Santiago de Chile: stored as given.
        for (const QDateTime &hueco : {QDateTime(QDate(2026, 3, 29), QTime(2, 15), QTimeZone::utc()),
                                       QDateTime(QDate(2026, 9, 6), QTime(0, 30), QTimeZone::utc())})
            QCOMPARE(GrabarMarcaje(cc, 5, hueco, 0, 0, 7, 0), R::Insertado);
        QString esperado("2024-03-15 08:05:09|3|0|1|123456|0|0|1;"
                         "1999-12-31 23:59:59|9|255|2|4294967295|4294967295|0|1;"
                         "2026-03-29 02:15:00|5|0|0|7|0|0|1;2026-09-06 00:30:00|5|0|0|7|0|0|1");
        if (base == Base::Odbc) // SQLite's ODBC driver writes a bound timestamp with its milliseconds
            esperado.replace(QRegularExpression("(:\\d\\d)\\|"), "\\1.000|");
        QCOMPARE(sql(ruta, "SELECT " + fecha + ", numero_terminal, codigo_incidencia, entrada_salida, tarjeta, "
                           "subcodigo, tipo, CASE WHEN habilitado THEN 1 ELSE 0 END FROM marcajes ORDER BY id"),
                 esperado);
    }

    // A batch stores each record once, in batch order, beside the same
    // second's other cards, and the cursor still ends on the last punch.
    // GrabarMarcajes takes more than one transaction holds.
    void lotes_data() { motores({"sqlite", "postgresql"}); }
    void lotes()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QCOMPARE(sql(ruta, "INSERT INTO marcajes (fechahora, numero_terminal, tarjeta) VALUES (?, 3, 90), (?, 4, 91)",
                     {"2024-03-15 08:05:10", "2024-03-15 08:05:11"}), QString());
        Lote l; // card 2 twice, 1 beside it; 90 is stored, 91 only on terminal 4
        for (const auto &[ms, tarjeta] : {std::pair{0, 2}, {0, 1}, {700, 2}, {1000, 90}, {1000, 3}, {2000, 91}})
            l.append({marcaje(3, ms, tarjeta), 0, 101 + int(l.size()), {}});
        AlmacenMarcajes a(cc);
        for (int vez : {1, 2}) {
            const AlmacenMarcajes::ResultadoLote r = a.GrabarLote("T3", l);
            QCOMPARE(QList<int>({int(r.parada), r.insertados, r.duplicados, r.hechos}),
                     QList<int>({int(R::Insertado), vez == 1 ? 4 : 0, vez == 1 ? 2 : 6, 6}));
            QCOMPARE(posicion(a.Cursor("T3")), std::optional<int>(106));
        }
        QCOMPARE(sql(ruta, "SELECT " + fecha + ", numero_terminal, tarjeta FROM marcajes ORDER BY id"),
                 QString("2024-03-15 08:05:10|3|90;2024-03-15 08:05:11|4|91;2024-03-15 08:05:09|3|2;"
                         "2024-03-15 08:05:09|3|1;2024-03-15 08:05:10|3|3;2024-03-15 08:05:11|3|91"));
        QVector<Marcaje> muchos(1200);
        for (int i = 0; i < muchos.size(); ++i)
            muchos[i] = marcaje(1 + i % 2, 1000 * (i / 4));
        const ResumenGrabacion r = GrabarMarcajes(cc, muchos);
        QCOMPARE(QStringList({r.error, QString::number(r.insertados), QString::number(r.duplicados)}),
                 QStringList({"", "600", "600"}));
        QCOMPARE(sql(ruta, "SELECT count(*) FROM marcajes WHERE entrada_salida IS NULL"), QString("606"));
    }

    // The cursor is written in each batch's transaction. A punch the database
    // refuses (a trigger's veto) while it takes other writes stops the batch
    // after the punches before it; the third time it is set aside into
    // rechazados.csv and the rest follows. A database at fault sets nothing
    // aside, stores nothing and leaves the cursor.
    void cursorYRechazos_data() { motores({"sqlite", "postgresql"}); }
    void cursorYRechazos()
    {
        QFile::remove(AlmacenMarcajes(cc).ArchivoRechazados());
        AlmacenMarcajes a(cc);
        QCOMPARE(posicion(a.Cursor("T3")), std::nullopt);
        QCOMPARE(a.FijarCursor("T3", 7), QString());
        QCOMPARE(posicion(AlmacenMarcajes(cc).Cursor("T3")), std::optional<int>(7));
        // Card 999 meets a fault of the database itself instead.
        const QStringList disparadores =
            base == Base::PostgreSQL
                ? QStringList{"CREATE OR REPLACE FUNCTION veto() RETURNS trigger AS $$ BEGIN IF NEW.tarjeta = 666 THEN "
                              "RAISE EXCEPTION 'tarjeta vetada'; END IF; IF NEW.tarjeta = 999 THEN RAISE EXCEPTION "
                              "'disco lleno' USING ERRCODE = 'disk_full'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql",
                              "CREATE TRIGGER veto BEFORE INSERT ON marcajes FOR EACH ROW EXECUTE FUNCTION veto()"}
                : QStringList{"CREATE TRIGGER veto BEFORE INSERT ON marcajes WHEN NEW.tarjeta = 666 "
                              "BEGIN SELECT RAISE(ABORT, 'tarjeta vetada'); END",
                              "CREATE TRIGGER fallo BEFORE INSERT ON marcajes WHEN NEW.tarjeta = 999 "
                              "BEGIN SELECT json('x'); END"};
        for (const QString &d : disparadores)
            QCOMPARE(sql(ruta, d), QString());
        for (int intento = 1; intento <= AlmacenMarcajes::kIntentosRechazo; ++intento) {
            const bool ultimo = intento == AlmacenMarcajes::kIntentosRechazo;
            const auto r = a.GrabarLote("T3", lote({1, 666, 2}));
            QCOMPARE(r.parada, ultimo ? R::Insertado : R::Rechazado);
            QCOMPARE(QList<int>({r.insertados, r.duplicados, r.apartados, r.hechos}),
                     ultimo ? QList<int>({1, 1, 1, 3}) : QList<int>({intento == 1, intento > 1, 0, 1}));
            const QString texto = ultimo ? r.apartadosTexto.join("") : r.error;
            QVERIFY2(texto.contains("tarjeta vetada") && (!ultimo || texto.startsWith("2024-03-15 19:11:09 tarjeta 666 (")),
                     qPrintable(texto));
            QCOMPARE(posicion(a.Cursor("T3")), std::optional<int>(ultimo ? 12 : 10));
        }
        QFile f(a.ArchivoRechazados());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray apartados = f.readAll();
        const QList<QByteArray> lineas = apartados.split('\n');
        QVERIFY2(lineas.size() == 3 && lineas[0].startsWith("numero_terminal;fechahora;") &&
                     lineas[1].startsWith("3;2024-03-15 19:11:09;") && lineas[1].contains(";666;") &&
                     lineas[1].contains("tarjeta vetada"), apartados.constData());
        const auto r = a.GrabarLote("T3", lote({3, 999}));
        QCOMPARE(QList<int>({int(r.parada), r.insertados, r.hechos, a.Rechazos("T3")}),
                 QList<int>({int(R::ErrorBaseDatos), 0, 0, 0}));
        QCOMPARE(sql(ruta, "SELECT tarjeta FROM marcajes ORDER BY id"), QString("1;2"));

        QCOMPARE(sql(ruta, "DROP TABLE marcajes"), QString());
        for (int i = 0; i < AlmacenMarcajes::kIntentosRechazo + 1; ++i)
            QCOMPARE(a.Grabar(marcaje(3, 0, 4), "T3", {9, {}}), R::ErrorBaseDatos);
        QCOMPARE(a.GrabarLote("T3", lote({4})).parada, R::ErrorBaseDatos);
        QCOMPARE(posicion(a.Cursor("T3")), std::optional<int>(12));
        QCOMPARE(f.size(), apartados.size());
        // A batch whose cursor cannot be written is not stored either.
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QCOMPARE(sql(ruta, "DROP TABLE kalverostin_terminales"), QString());
        QCOMPARE(a.GrabarLote("T3", lote({5})).parada, R::ErrorBaseDatos);
        QCOMPARE(sql(ruta, "SELECT count(*) FROM marcajes"), QString("0"));
    }

    // Two collectors on one database never download the same terminal at
    // once. One that is gone (its connection ended on a server, its lease
    // expired on a file) lets the other take the terminal, and then stores
    // nothing more for it and knows it has lost it.
    void unColectorPorTerminal_data() { motores({"sqlite", "postgresql"}); }
    void unColectorPorTerminal()
    {
        const bool pg = base == Base::PostgreSQL;
        const QString t1 = "IP 10.0.0.1 #3";
        auto a = std::make_unique<AlmacenMarcajes>(cc);
        AlmacenMarcajes b(cc);
        a->fijarColector("A");
        b.fijarColector("B");
        QVERIFY(a->TomarTerminal(t1));
        QVERIFY(!b.TomarTerminal(t1));
        QVERIFY(b.TomarTerminal("IP 10.0.0.2 #3"));
        a->SoltarTerminal(t1); // a lease outlives the download: renewing it costs a sync
        if (!pg) { // once past half its life, renewed for all of A's terminals at once
            QVERIFY(a->TomarTerminal("IP 10.0.0.3 #3"));
            QCOMPARE(sql(ruta, "UPDATE kalverostin_terminales SET lector_hasta = lector_hasta - 400 WHERE lector = 'A'"),
                     QString());
            QVERIFY(a->TomarTerminal(t1));
            QCOMPARE(sql(ruta, QStringLiteral("SELECT count(*) FROM kalverostin_terminales WHERE lector = 'A' AND "
                                              "lector_hasta > %1").arg(QDateTime::currentSecsSinceEpoch() + 500)),
                     QString("2"));
        }
        QCOMPARE(b.TomarTerminal(t1), pg);
        if (pg)
            b.SoltarTerminal(t1);
        QVERIFY(a->TomarTerminal(t1) && a->Retiene(t1));
        QCOMPARE(sql(ruta, pg ? "SELECT count(pg_terminate_backend(pid)) FROM pg_locks WHERE locktype = 'advisory' "
                                "AND classid = 1263489604 AND objid = hashtext('IP 10.0.0.1 #3')::oid"
                              : "UPDATE kalverostin_terminales SET lector_hasta = 0 WHERE clave = 'IP 10.0.0.1 #3'"),
                 pg ? QString("1") : QString());
        QTRY_VERIFY_WITH_TIMEOUT(b.TomarTerminal(t1), 10000);
        QCOMPARE(a->GrabarLote(t1, lote({1})).parada, R::ErrorBaseDatos);
        QVERIFY(!a->Retiene(t1));
        QCOMPARE(b.GrabarLote(t1, lote({2})).insertados, 1);
        QCOMPARE(sql(ruta, "SELECT tarjeta FROM marcajes"), QString("2"));
    }

    // A status that differs from the stored one only in its moments (last
    // read, last failure) waits in memory: a real change of any terminal
    // writes it too, and so does the end. A kept server connection that the
    // server ended while idle costs the next download nothing.
    void estadoCuandoCambia_data() { motores({"sqlite", "postgresql"}); }
    void estadoCuandoCambia()
    {
        const QString uno = QStringLiteral("T1 caso%1").arg(caso), dos = QStringLiteral("T2 caso%1").arg(caso);
        const auto guardadas = [&] {
            const auto estados = LeerEstados(cc);
            return QList<QDateTime>{estados.value(uno).ultimaLectura, estados.value(dos).ultimaLectura};
        };
        const QDateTime t0 = kMomento, t1 = t0.addSecs(60), t2 = t0.addSecs(120), t3 = t0.addSecs(180);
        AlmacenMarcajes a(cc);
        EstadoTerminal e;
        e.ultimaLectura = t0;
        QVERIFY(a.GuardarEstado(uno, e) && a.GuardarEstado(dos, e));
        e.ultimaLectura = t1;
        QVERIFY(a.GuardarEstado(uno, e));
        QCOMPARE(guardadas(), QList<QDateTime>({t0, t0}));
        QCOMPARE(a.Estado(uno)->ultimaLectura, t1);
        EstadoTerminal cambio = e;
        cambio.marcajesDia = 3;
        cambio.ultimaLectura = t2;
        QVERIFY(a.GuardarEstado(dos, cambio));
        QCOMPARE(guardadas(), QList<QDateTime>({t1, t2}));
        e.ultimaLectura = t3;
        QVERIFY(a.GuardarEstado(uno, e));
        QCOMPARE(EscribirEstadosPendientes(cc), QString());
        QCOMPARE(guardadas(), QList<QDateTime>({t3, t2}));

        if (base != Base::PostgreSQL)
            return;
        QVERIFY(a.TomarTerminal(uno));
        a.SoltarTerminal(uno);
        QCOMPARE(sql(ruta, QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                          "WHERE application_name = 'caso%1'").arg(caso)),
                 QString("1"));
        QString error;
        QVERIFY(a.TomarTerminal(uno) && a.Retiene(uno));
        QCOMPARE(posicion(a.Cursor(uno, &error)), std::nullopt);
        QCOMPARE(error, QString());
    }

    // Collectors storing overlapping batches of the same punches at once, each
    // on its own connection: one row per punch, no faults.
    void escritoresALaVez_data() { motores({"sqlite", "postgresql"}); }
    void escritoresALaVez()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QAtomicInt insertados, fallos;
        const CadenaConexion destino = cc;
        auto colector = [&](bool alReves) {
            AlmacenMarcajes a(destino);
            for (int desde = 0; desde < 60; desde += 8)
                for (int terminal : {1, 2}) {
                    Lote l;
                    for (int i = desde; i < std::min(desde + 8, 60); ++i)
                        l.append({marcaje(terminal, 1000 * (alReves ? 59 - i : i)), 0, i + 1, {}});
                    const AlmacenMarcajes::ResultadoLote r = a.GrabarLote(QString::number(terminal), l);
                    insertados.fetchAndAddRelaxed(r.insertados);
                    fallos.fetchAndAddRelaxed(r.parada != R::Insertado);
                }
        };
        {
            std::vector<std::jthread> hilos;
            for (bool alReves : {false, true, false, true})
                hilos.emplace_back(colector, alReves);
        }
        QCOMPARE(QList<int>({fallos.loadRelaxed(), insertados.loadRelaxed()}), QList<int>({0, 120}));
        QCOMPARE(sql(ruta, "SELECT count(*) FROM marcajes"), QString("120"));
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
        QCOMPARE(PrepararBaseDatos(cc), QString());
        const QByteArray ajeno = QByteArray("no es una base de datos\n").repeated(50);
        QFile f(ruta + ".txt");
        if (fallo == "carpeta") {
            cc.RutaBaseDatos = ruta + ".d";
            QVERIFY(QDir().mkpath(cc.RutaBaseDatos));
        } else if (fallo == "ajeno") {
            cc.RutaBaseDatos = f.fileName();
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(ajeno) == ajeno.size());
            f.close();
        } else if (fallo == "solo lectura") { // immutable even for root
            if (::geteuid() == 0 ? QProcess::execute("chattr", {"+i", ruta}) != 0
                                 : !QFile::setPermissions(ruta, QFile::ReadOwner))
                QSKIP("cannot make a file read-only here");
        }
        const auto restaurar = qScopeGuard([&] {
            if (fallo == "solo lectura" && ::geteuid() == 0)
                QProcess::execute("chattr", {"-i", ruta});
        });
        AlmacenMarcajes a(cc);
        const bool guarda = fallo == "borrada";
        if (guarda) {
            QCOMPARE(a.GrabarLote("T3", lote({0, 1, 2})).hechos, 3);
            for (const char *sufijo : {"", "-wal", "-shm"})
                QFile::remove(ruta + sufijo);
        }
        const auto r = a.GrabarLote("T3", lote({3, 4, 5}));
        QVERIFY2(guarda ? r.hechos == 3 : r.parada == R::ErrorBaseDatos && r.hechos == 0 && !r.error.isEmpty(),
                 qPrintable(r.error));
        QVERIFY(fallo != "ajeno" || (f.open(QIODevice::ReadOnly) && f.readAll() == ajeno));
        QCOMPARE(sql(ruta, "SELECT tarjeta FROM marcajes ORDER BY tarjeta"), QString(guarda ? "3;4;5" : ""));
    }

    // Descriptions in codigo order; more than the catalogue holds is an error,
    // and entries beyond the rows read keep their earlier text.
    void incidencias_data() { motores(); }
    void incidencias()
    {
        const QString hostil = "x'); DELETE FROM terminales_1; --";
        auto &d = DescripcionesIncidencias;
        d.fill(QString());
        for (int c = 100; c >= 0; --c) // inserted backwards
            QCOMPARE(GrabarIncidencia(cc, c, c == 5 ? QVariant() : c == 2 ? QVariant(hostil) : QVariant(QString("inc %1").arg(c))),
                     R::Insertado);
        QCOMPARE(GrabarIncidencia(cc, 7, QString("otra")), R::Duplicado);
        QCOMPARE(CargarIncidencias(cc, d), QString("El subíndice está fuera del intervalo"));
        QCOMPARE(QStringList({d[0], d[5], d[7], d[99]}), QStringList({"inc 0", "", "inc 7", "inc 99"}));
        QCOMPARE(sql(ruta, "DELETE FROM \"Incidencias\" WHERE codigo >= 3"), QString());
        QCOMPARE(sql(ruta, "UPDATE \"Incidencias\" SET descripcion = ? WHERE codigo = 1", {"Médico"}), QString());
        QCOMPARE(CargarIncidencias(cc, d), QString());
        QCOMPARE(QStringList({d[1], d[2], d[3]}), QStringList({"Médico", hostil, "inc 3"}));
        QCOMPARE(sql(ruta, "DROP TABLE \"Incidencias\""), QString());
        QVERIFY(!CargarIncidencias(cc, d).isEmpty());
        QCOMPARE(d[1], QString("Médico"));
    }

    // A backend that cannot be reached: every operation says why, in words
    // that name the database without its password, and creates nothing.
    void inaccesible_data()
    {
        QTest::addColumn<QString>("destino");
        QTest::addColumn<QString>("palabra");
        const QString url = "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/";
        QTest::newRow("mdb sin controlador de Access") << "/x/zeb.mdb" << "controlador ODBC de Microsoft Access";
        QTest::newRow("accdb sin controlador de Access") << "/x/ZEB.ACCDB" << "Use una base de datos SQLite";
        QTest::newRow("servidor ausente") << url + "zeb" << "u:***@127.0.0.1:1/zeb";
        QTest::newRow("direccion sin base") << url << "no es válida";
        QTest::newRow("parametro desconocido") << url + "zeb?sslmode=require&ssl=1" << "parámetros desconocidos: ssl (";
        // QPSQL turns ';' into a blank: the rest would be another libpq option.
        QTest::newRow("punto y coma") << url + "zeb?application_name=a;sslmode=disable"
                                      << "valores no válidos en: application_name";
        QTest::newRow("modo desconocido") << url + "zeb?sslmode=siempre" << "valores no válidos en: sslmode";
        // The server's TLS-only user, its certificate checked against its private CA.
        if (const QString tls = qEnvironmentVariable("KALVEROSTIN_PG_TLS_URL"); !tls.isEmpty()) {
            QTest::newRow("otro nombre de servidor") << QString(tls).replace("@localhost:", "@127.0.0.1:") + verificar()
                                                     << "certificado del servidor no es válido";
            QTest::newRow("sin cifrado") << tls + "?sslmode=disable" << "no encryption";
        }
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
        const QString clave = QUrl(destino).password().isEmpty() ? "Cl4ve" : QUrl(destino).password();
        for (const QString &e : errores)
            QVERIFY2(e.contains(palabra) && !e.contains(clave), qPrintable(e));
        QVERIFY(!QFileInfo::exists(destino));
    }

    // The password never shows: not in an address as displayed, nor in a
    // driver's error, which may quote it alone, percent-decoded or in the
    // address (the Access password is the one given apart).
    void claveOculta()
    {
        const std::pair<const char *, const char *> rutas[] = {
            {"/datos/zeb.db", "/datos/zeb.db"},
            {"postgresql://ana:a:b@c@db:5432/x", "postgresql://ana:***@db:5432/x"},
            {"postgresql://ana:a%40b@db/x", "postgresql://ana:***@db/x"},
            {"postgresql://ana@db/x", "postgresql://ana@db/x"},
            {"postgresql://db:5432/x", "postgresql://db:5432/x"},
            {"postgresql://ana:s3@db/x?application_name=a@b", "postgresql://ana:***@db/x?application_name=a@b"},
            {"postgresql://ana@db/x?sslmode=require&password=s3", "postgresql://ana@db/x?sslmode=require&password=***"},
            {"postgres://ana:s3@db/x", "postgres://ana:***@db/x"},
            // not a server URL, yet what looks like a password stays hidden
            {"/srv/postgres:/ana:s3@db/x", "/srv/postgres:/ana:***@db/x"},
            {"postgresql://ana@db/x?sslkey=/k&sslpassword=s3", "postgresql://ana@db/x?sslkey=/k&sslpassword=***"},
            {"C:\\datos\\ana:s3@zeb.mdb", "C:\\datos\\ana:***@zeb.mdb"}};
        for (const auto &[destino, mostrada] : rutas)
            QCOMPARE(RutaParaMostrar(destino), QString(mostrada));
        QCOMPARE(motorDe("POSTGRES://db/x"), Motor::PostgreSQL);
        const char *const errores[][4] = { // database, its password, the error, as shown
            {"postgresql://ana:p%40s@db/x", "", "sin postgresql://ana:p%40s@db/x: p@s, p%40s", "sin postgresql://ana:***@db/x: ***, ***"},
            {"postgresql://ana@db/x?password=s3", "", "sin postgresql://ana@db/x?password=s3", "sin postgresql://ana@db/x?password=***"},
            {"/d/zeb.mdb", "cl}ave;1", "PWD=cl}ave;1; no", "PWD=***; no"},
            {"/d/zeb.db", "s3", "s3 no", "s3 no"},
            {"/d/ana:s3@x.db", "", "/abs/d/ana:s3@x.db: s3 no", "/abs/d/ana:***@x.db: *** no"},
            // the password field, not every word that happens to match it
            {"postgresql://kal:kal@db/kal", "", "no: postgresql://kal:kal@db/kal, usuario \"kal\"",
             "no: postgresql://kal:***@db/kal, usuario \"kal\""},
            {"postgresql://ana:s3@db/x", "", "s3 postgres3 s3x", "*** postgres3 s3x"},
            {"postgresql://ana@db/x?sslpassword=Fr4se", "", "Fr4se", "***"}};
        for (const auto &[destino, clave, error, mostrado] : errores)
            QCOMPARE(ocultarClave({destino, clave}, error), QString(mostrado));
    }

    // A server's error is one line of the log, without the statement it quotes,
    // and nothing else of the driver's reaches it.
    void errorEnUnaLinea()
    {
        const char *const casos[][2] = {
            {"FATAL:  terminating connection due to administrator command\nSSL connection has been closed unexpectedly\n()",
             "FATAL: terminating connection due to administrator command; SSL connection has been closed unexpectedly"},
            {"ERROR:  permission denied for schema public\nLINE 1: CREATE TABLE IF NOT EXISTS t (\"ID\"...\n"
             "                                   ^\n(42501)",
             "ERROR: permission denied for schema public (42501)"},
            {"server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
             "\tbefore or while processing the request.\n",
             "server closed the connection unexpectedly This probably means the server terminated abnormally before "
             "or while processing the request."},
            {"", "Error de la base de datos sin descripción."}};
        for (const auto &[texto, linea] : casos)
            QCOMPARE(textoError(QSqlError({}, texto)), QString(linea));
        // What the driver itself says after a lost connection is not passed on.
        SilenciarAvisosDeControladores();
        QTest::failOnWarning(QRegularExpression("Unable to free"));
        qWarning("Unable to free statement: no connection to the server\n");
        QTest::ignoreMessage(QtWarningMsg, "otro aviso");
        qWarning("otro aviso\n");
    }

    // A server elsewhere without a checked certificate is warned about; every
    // session asks the server to notice a vanished collector within a minute.
    void conexionSegura()
    {
        const std::pair<const char *, const char *> casos[] = { // address, what the warning names ("" = none)
            {"/datos/zeb.db", ""},
            {"postgresql://ana@127.0.0.1/x", ""},
            {"postgresql://ana@localhost/x?sslmode=disable", ""},
            {"postgresql://ana@bd.example/x", "(sslmode=prefer)"},
            {"postgres://ana@10.1.2.3/x?sslmode=require", "(sslmode=require)"},
            {"postgresql://ana@bd.example/x?sslmode=verify-ca&sslrootcert=/c", ""},
            {"postgresql://ana@bd.example/x?sslmode=verify-full&sslrootcert=/c", ""}};
        for (const auto &[ruta, nombra] : casos) {
            const QString aviso = AvisoConexion(ruta);
            QVERIFY2(*nombra ? aviso.contains(nombra) && aviso.contains("verify-full") : aviso.isEmpty(), ruta);
        }
        const QString url = qEnvironmentVariable("KALVEROSTIN_PG_URL");
        if (url.isEmpty())
            QSKIP("KALVEROSTIN_PG_URL no está definida: ejecute las pruebas con scripts/pg-test.sh");
        Conexion con({url, {}});
        QSqlQuery q(con.db());
        QStringList valores;
        for (const char *ajuste :
             {"tcp_keepalives_idle", "tcp_keepalives_interval", "tcp_keepalives_count", "tcp_user_timeout",
              "client_min_messages"})
            valores << (q.exec(QString("SHOW ") + ajuste) && q.next() ? q.value(0).toString() : q.lastError().text());
        QCOMPARE(valores, QStringList({"30", "10", "3", "60000", "warning"}));
    }

    // An account with rights on the tables and none to create them (a server
    // schema's default for all but its owner) is told which table is missing
    // and what to run; once an administrator has run the shipped SQL, every
    // table the program writes works for it.
    void sinPrivilegioDeCrear()
    {
        const QString url = qEnvironmentVariable("KALVEROSTIN_PG_LP_URL");
        if (url.isEmpty())
            QSKIP("KALVEROSTIN_PG_LP_URL no está definida: ejecute las pruebas con scripts/pg-test.sh");
        const QString base = QUrl(url).path().mid(1);
        const auto psql = [](const QString &bd, const QStringList &opciones) {
            QProcess p;
            p.start(qEnvironmentVariable("KALVEROSTIN_PSQL"),
                    QStringList{"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", qEnvironmentVariable("KALVEROSTIN_PG_ADMIN") +
                                " dbname=" + bd} + opciones);
            return p.waitForFinished(60000) && p.exitCode() == 0 ? QString() : p.readAllStandardError() + p.errorString();
        };
        QCOMPARE(psql("postgres", {"-c", "DROP DATABASE IF EXISTS " + base, "-c", "CREATE DATABASE " + base}), QString());
        const CadenaConexion lp{url, {}};
        const QString e = PrepararBaseDatos(lp);
        QVERIFY2(e.startsWith("Falta terminales_1 ") && e.contains("permission denied") && e.contains("postgresql.sql"),
                 qPrintable(e));
        const QStringList guion{"-v", "rol=" + QUrl(url).userName(), "-f", KALVEROSTIN_FUENTES "/deploy/postgresql.sql"};
        QCOMPARE(psql(base, guion), QString());
        QCOMPARE(psql(base, guion), QString()); // again after an upgrade
        QCOMPARE(PrepararBaseDatos(lp), QString());
        QCOMPARE(InsertarTerminal(lp, "3", "Tres", "10.0.0.3", "2", "1"), QString());
        QCOMPARE(CargarTerminales(lp, Terminales), QString());
        QCOMPARE(ModificarTerminal(lp, QString::number(Terminales.value(0).ID), "3", "3", "", "2", "1"), QString());
        QCOMPARE(CargarIncidencias(lp, DescripcionesIncidencias), QString());
        AlmacenMarcajes a(lp);
        QVERIFY(a.TomarTerminal("T3"));
        QCOMPARE(a.GrabarLote("T3", lote({1, 2})).insertados, 2);
        QCOMPARE(posicion(a.Cursor("T3")), std::optional<int>(11));
        QVERIFY(a.GuardarEstado("T3", {}));
        QCOMPARE(AnotarCambioHecho(lp, "p"), QString());
        QVERIFY(CambioHecho(lp, "p"));
        QCOMPARE(BorrarTerminal(lp, QString::number(Terminales.value(0).ID)), QString());
    }

    // The URL's parameters reach libpq, against the server's TLS-only user
    // and its private CA; the password may come from libpq's password file.
    void postgresqlSeguro()
    {
        const QString tls = qEnvironmentVariable("KALVEROSTIN_PG_TLS_URL");
        if (tls.isEmpty())
            QSKIP("KALVEROSTIN_PG_TLS_URL no está definida: ejecute las pruebas con scripts/pg-test.sh (y openssl)");
        QUrl sinClave(tls);
        sinClave.setPassword({});
        QTemporaryFile claves;
        QVERIFY(claves.open()); // owner-only, as libpq demands
        claves.write(("*:*:*:*:" + QUrl(tls).password() + "\n").toUtf8());
        claves.close();
        const std::pair<QString, QString> casos[] = { // the URL, the application_name it gets
            {tls + verificar(), "kalverostin"},
            {sinClave.toString() + verificar(), "kalverostin"},
            {tls + verificar() + "&application_name=x%27%20sslmode%3D%27disable", "x' sslmode='disable"}};
        for (const auto &[destino, nombre] : casos) {
            qputenv("PGPASSFILE", (destino.startsWith(tls) ? QString("/nada") : claves.fileName()).toLocal8Bit());
            Conexion con({destino, {}});
            QVERIFY2(con.error().isEmpty(), qPrintable(con.error()));
            QSqlQuery q(con.db());
            QVERIFY(q.exec("SELECT current_setting('application_name'), ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString() + q.value(1).toString(), nombre + "true");
        }
        qunsetenv("PGPASSFILE");

        // A client key under a pass phrase: refused with the reason (not a
        // prompt nobody answers), used with sslpassword.
        QTemporaryDir d;
        const QString clave = d.filePath("k.pem"), certificado = d.filePath("c.pem");
        QCOMPARE(QProcess::execute("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                               "-days", "1", "-subj", "/CN=x", "-passout", "pass:Fr4se", "-keyout",
                                               clave, "-out", certificado}),
                 0);
        QVERIFY(QFile::setPermissions(clave, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QString conClave = tls + verificar() + "&sslcert=" + certificado + "&sslkey=" + clave;
        const QString e = PrepararBaseDatos({conClave, {}});
        QVERIFY2(e.contains("protegida con contraseña") && e.contains("sslpassword="), qPrintable(e));
        QCOMPARE(PrepararBaseDatos({conClave + "&sslpassword=Fr4se", {}}), QString());
    }
};

QTEST_GUILESS_MAIN(TestStorageAdo)
#include "test_storage_ado.moc"

#include "mod_ado.h"

#include <QDir>
#include <QSemaphore>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using namespace MOD_ado;
using R = ResultadoGrabacion;

namespace {

// A connection of the test's own, for checking and for planting rows.
class Directa {
public:
    explicit Directa(const QString &ruta) : nombre_(QStringLiteral("directa_%1").arg(++n_))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", nombre_);
        db.setDatabaseName(ruta);
        db.open();
    }
    ~Directa() { QSqlDatabase::removeDatabase(nombre_); }
    QSqlDatabase db() const { return QSqlDatabase::database(nombre_); }
    bool exec(const QString &sql, const QVariantList &valores = {})
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant &v : valores)
            q.addBindValue(v);
        return q.exec();
    }
    QVariant valor(const QString &sql)
    {
        QSqlQuery q(db());
        return q.exec(sql) && q.next() ? q.value(0) : QVariant();
    }

private:
    static inline int n_ = 0;
    QString nombre_;
};

const QDateTime kMomento(QDate(2024, 3, 15), QTime(8, 5, 9));

} // namespace

class TestStorageAdo : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    CadenaConexion cc;
    int caso = 0;

    // A table made before the CHECKs existed and without a key: any value fits.
    void crearTablaAntigua()
    {
        QDir().mkpath(QFileInfo(cc.RutaBaseDatos).path());
        Directa d(cc.RutaBaseDatos);
        QVERIFY(d.exec("CREATE TABLE terminales_1 (ID INTEGER, codigo INTEGER, descripcion TEXT, IP TEXT, "
                       "Tipo INTEGER, Com TEXT)"));
    }
    int cuenta(const QString &tabla) { return Directa(cc.RutaBaseDatos).valor("SELECT count(*) FROM " + tabla).toInt(); }

private slots:
    void init() { cc.RutaBaseDatos = dir.filePath(QStringLiteral("caso%1/datos/zeb.db").arg(++caso)); }
    void cleanup() { QCOMPARE(QSqlDatabase::connectionNames(), QStringList()); }

    void primerArranque()
    {
        QVERIFY(!QFileInfo::exists(QFileInfo(cc.RutaBaseDatos).path()));
        QCOMPARE(PrepararBaseDatos(cc), QString());
        Directa d(cc.RutaBaseDatos);
        QCOMPARE(d.valor("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE name NOT "
                         "LIKE 'sqlite%' ORDER BY name)").toString(),
                 QString("Incidencias,marcajes,marcajes_terminal_fechahora,terminales_1"));
        QCOMPARE(d.valor("PRAGMA journal_mode").toString(), QString("wal"));
    }

    void cualquierOperacionCrea_data()
    {
        QTest::addColumn<bool>("archivoVacio");
        QTest::newRow("sin carpeta") << false;
        QTest::newRow("archivo vacio") << true;
    }
    void cualquierOperacionCrea()
    {
        QFETCH(bool, archivoVacio);
        if (archivoVacio) {
            QDir().mkpath(QFileInfo(cc.RutaBaseDatos).path());
            QVERIFY(QFile(cc.RutaBaseDatos).open(QIODevice::WriteOnly));
        }
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0), R::Insertado);
        QCOMPARE(CargarTerminales(cc), QString());
        QCOMPARE(NumTerminales, qint16(0));
        QCOMPARE(CargarIncidencias(cc), QString());
    }

    void archivoExistenteSoloGanaTablas()
    {
        crearTablaAntigua();
        Directa(cc.RutaBaseDatos).exec("INSERT INTO terminales_1 VALUES (7, 1, 'a', '', 0, '1')");
        QVERIFY(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0) == R::ErrorBaseDatos); // no marcajes yet
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QCOMPARE(cuenta("terminales_1"), 1);
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0), R::Insertado);
    }

    void motoresNoDisponibles_data()
    {
        QTest::addColumn<QString>("ruta");
        QTest::addColumn<QString>("palabra");
        QTest::newRow("mdb") << "/x/zeb.mdb" << "ODBC";
        QTest::newRow("accdb") << "/x/ZEB.ACCDB" << "ODBC";
        QTest::newRow("postgresql sin servidor") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/zeb" << "u:***@127.0.0.1:1/zeb";
        QTest::newRow("postgresql sin base") << "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/" << "no es válida";
    }
    void motoresNoDisponibles()
    {
        QFETCH(QString, ruta);
        QFETCH(QString, palabra);
        const CadenaConexion otra{ruta, "clave"};
        QVERIFY(PrepararBaseDatos(otra).contains(palabra));
        QVERIFY(CargarTerminales(otra).contains(palabra));
        QVERIFY(InsertarTerminal(otra, "1", "a", "", "0", "1").contains(palabra));
        QString error;
        QCOMPARE(GrabarMarcaje(otra, 1, kMomento, 0, 0, 1, 0, &error), R::ErrorBaseDatos);
        QVERIFY2(error.contains(palabra), qPrintable(error));
        QVERIFY2(!error.contains("Cl4ve"), qPrintable(error));
        QVERIFY(!QFileInfo::exists(ruta));
    }

    void rutaParaMostrar_data()
    {
        QTest::addColumn<QString>("ruta");
        QTest::addColumn<QString>("mostrada");
        QTest::newRow("sqlite") << "/datos/zeb.db" << "/datos/zeb.db";
        QTest::newRow("access") << "C:\\datos\\zeb.mdb" << "C:\\datos\\zeb.mdb";
        QTest::newRow("postgresql") << "postgresql://ana:s3creta@db.local:5433/asistencia"
                                    << "postgresql://ana:***@db.local:5433/asistencia";
        QTest::newRow("clave con arroba y dos puntos") << "postgresql://ana:a:b@c@db:5432/x" << "postgresql://ana:***@db:5432/x";
        QTest::newRow("clave codificada") << "postgresql://ana:a%40b@db/x" << "postgresql://ana:***@db/x";
        QTest::newRow("sin clave") << "postgresql://ana@db/x" << "postgresql://ana@db/x";
        QTest::newRow("sin usuario") << "postgresql://db:5432/x" << "postgresql://db:5432/x";
    }
    void rutaParaMostrar()
    {
        QFETCH(QString, ruta);
        QFETCH(QString, mostrada);
        QCOMPARE(RutaParaMostrar(ruta), mostrada);
    }

    void terminales()
    {
        QCOMPARE(InsertarTerminal(cc, "3", "O'Brien", "", "0", "2"), QString());
        QCOMPARE(InsertarTerminal(cc, "4", "Puerta \"norte\"; DROP TABLE marcajes;--", "10.0.0.4", "2", "0"), QString());
        QCOMPARE(InsertarTerminal(cc, "5", "O'Brien", QString(), "1", " 7 "), QString());
        QCOMPARE(CargarTerminales(cc), QString());
        QCOMPARE(NumTerminales, qint16(3));
        const TerminalRecord &a = Terminales[0];
        QCOMPARE(a.descripcion, QString("O'Brien"));
        QCOMPARE(a.codigo, qint16(3));
        QCOMPARE(a.Com, qint16(2));
        QCOMPARE(Terminales[1].descripcion, QString("Puerta \"norte\"; DROP TABLE marcajes;--"));
        QCOMPARE(Terminales[1].IP, QString("10.0.0.4"));
        QCOMPARE(Terminales[1].Tipo, qint16(2));
        QCOMPARE(Terminales[2].IP, QString("")); // stored as text, not NULL: the row loads
        QCOMPARE(Terminales[2].Com, qint16(7));
        QVERIFY(Terminales[0].ID != Terminales[2].ID);

        const QString id = QString::number(Terminales[1].ID);
        QCOMPARE(ModificarTerminal(cc, id, "9", "L'Entrada", "10.0.0.9", "1", "4"), QString());
        QCOMPARE(BorrarTerminal(cc, QString::number(a.ID)), QString());
        QCOMPARE(BorrarTerminal(cc, "999"), QString());
        QCOMPARE(CargarTerminales(cc), QString());
        QCOMPARE(NumTerminales, qint16(2));
        QCOMPARE(Terminales[0].descripcion, QString("L'Entrada"));
        QCOMPARE(Terminales[0].codigo, qint16(9));
        QCOMPARE(cuenta("marcajes"), 0);

        QCOMPARE(BorrarTerminal(cc, QString::number(Terminales[0].ID)), QString());
        QCOMPARE(BorrarTerminal(cc, QString::number(Terminales[1].ID)), QString());
        QCOMPARE(CargarTerminales(cc), QString());
        QCOMPARE(NumTerminales, qint16(0));
        QCOMPARE(Terminales.size(), 2); // stale elements stay; NumTerminales is what counts
    }

    void numerosRechazados_data()
    {
        QTest::addColumn<bool>("antigua");
        QTest::addColumn<QString>("codigo");
        QTest::addColumn<QString>("tipo");
        QTest::addColumn<QString>("com");
        for (bool antigua : {false, true}) {
            const char *f = antigua ? "antigua " : "nueva ";
            QTest::addRow("%scodigo vacio", f) << antigua << "" << "0" << "1";
            QTest::addRow("%scodigo texto", f) << antigua << "abc" << "0" << "1";
            QTest::addRow("%scodigo mixto", f) << antigua << "3abc" << "0" << "1";
            QTest::addRow("%scodigo decimal", f) << antigua << "2.5" << "0" << "1";
            QTest::addRow("%scodigo enorme", f) << antigua << "99999" << "0" << "1";
            QTest::addRow("%stipo vacio", f) << antigua << "1" << "" << "1";
            QTest::addRow("%scom texto", f) << antigua << "1" << "0" << "COM3";
        }
    }
    void numerosRechazados()
    {
        QFETCH(bool, antigua);
        QFETCH(QString, codigo);
        QFETCH(QString, tipo);
        QFETCH(QString, com);
        if (antigua)
            crearTablaAntigua();
        QVERIFY(!InsertarTerminal(cc, codigo, "Puerta", "", tipo, com).isEmpty());
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QCOMPARE(cuenta("terminales_1"), 0);
        QCOMPARE(InsertarTerminal(cc, "1", "Puerta", "", "0", "1"), QString());
        QVERIFY(!ModificarTerminal(cc, "1", codigo, "Otra", "", tipo, com).isEmpty());
        QCOMPARE(Directa(cc.RutaBaseDatos).valor("SELECT descripcion FROM terminales_1").toString(), QString("Puerta"));
    }

    // Whatever writes the new file, the table itself refuses what the loader could not read.
    void restriccionesDeLaTabla()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        Directa d(cc.RutaBaseDatos);
        QVERIFY(!d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, 0)", {"abc"}));
        QVERIFY(!d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, 0)", {""}));
        QVERIFY(!d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, 0)", {40000}));
        QVERIFY(!d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (1, NULL)"));
        QVERIFY(d.exec("INSERT INTO terminales_1 (codigo, Tipo) VALUES (?, ?)", {"3", "0"}));
        QCOMPARE(d.valor("SELECT count(*) FROM terminales_1").toInt(), 1);
    }

    void carga_data()
    {
        QTest::addColumn<QString>("columna");
        QTest::addColumn<QVariant>("valor");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("leido"); // field value of the second row when it loads
        const QVariant nulo = QVariant(QMetaType::fromType<QString>());
        QTest::newRow("com texto 3") << "Com" << QVariant("3") << "" << 3;
        QTest::newRow("com COM3") << "Com" << QVariant("COM3") << "" << 0;
        QTest::newRow("com con blancos") << "Com" << QVariant(" 12 ") << "" << 12;
        QTest::newRow("com 2.5") << "Com" << QVariant("2.5") << "" << 2;
        QTest::newRow("codigo 2.5") << "codigo" << QVariant(2.5) << "" << 2;
        QTest::newRow("codigo 3.5") << "codigo" << QVariant(3.5) << "" << 4;
        QTest::newRow("codigo texto 12") << "codigo" << QVariant("12") << "" << 12;
        QTest::newRow("codigo texto abc") << "codigo" << QVariant("abc") << "No coinciden los tipos" << 0;
        QTest::newRow("codigo 40000") << "codigo" << QVariant(40000) << "Desbordamiento" << 0;
        QTest::newRow("com 99999") << "Com" << QVariant("99999") << "Desbordamiento" << 0;
        for (const char *c : {"ID", "codigo", "IP", "descripcion", "Tipo", "Com"})
            QTest::addRow("%s nulo", c) << c << nulo << "Uso no válido de Null" << 0;
    }
    void carga()
    {
        QFETCH(QString, columna);
        QFETCH(QVariant, valor);
        QFETCH(QString, error);
        QFETCH(int, leido);
        crearTablaAntigua();
        {
            Directa d(cc.RutaBaseDatos);
            QVERIFY(d.exec("INSERT INTO terminales_1 VALUES (1, 1, 'uno', '', 0, '1')"));
            QVERIFY(d.exec("INSERT INTO terminales_1 VALUES (2, 2, 'dos', '', 1, '2')"));
            QVERIFY(d.exec("UPDATE terminales_1 SET " + columna + " = ? WHERE rowid = 2", {valor}));
            QVERIFY(d.exec("INSERT INTO terminales_1 VALUES (3, 3, 'tres', '', 2, '3')"));
        }
        Terminales.clear();
        QCOMPARE(CargarTerminales(cc), error);
        if (error.isEmpty()) {
            QCOMPARE(NumTerminales, qint16(3));
            const TerminalRecord &t = Terminales[1];
            QCOMPARE(columna == "Com" ? t.Com : t.codigo, qint16(leido));
        } else {
            QCOMPARE(NumTerminales, qint16(1)); // the row that failed is not counted...
            QCOMPARE(Terminales.size(), 2);     // ...though the array grew for it
            QCOMPARE(Terminales[0].descripcion, QString("uno"));
        }
    }

    void marcajes()
    {
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento, 1, 0, 123456, 0), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento, 1, 0, 123456, 0), R::Duplicado);
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento.addMSecs(700), 0, 5, 999, 1), R::Duplicado); // other card, same second
        QCOMPARE(GrabarMarcaje(cc, 4, kMomento, 1, 0, 123456, 0), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 3, kMomento.addSecs(1), 1, 0, 123456, 0), R::Insertado);
        QCOMPARE(GrabarMarcaje(cc, 9, QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59)), 2, 255, 4294967295u,
                               4294967295u),
                 R::Insertado);
        Directa d(cc.RutaBaseDatos);
        QCOMPARE(d.valor("SELECT group_concat(fila, ';') FROM (SELECT fechahora || '|' || numero_terminal || '|' || "
                         "codigo_incidencia || '|' || entrada_salida || '|' || tarjeta || '|' || subcodigo || '|' || "
                         "tipo || '|' || habilitado AS fila FROM marcajes ORDER BY id)").toString(),
                 QString("2024-03-15 08:05:09|3|0|1|123456|0|0|1;2024-03-15 08:05:09|4|0|1|123456|0|0|1;"
                         "2024-03-15 08:05:10|3|0|1|123456|0|0|1;1999-12-31 23:59:59|9|255|2|4294967295|4294967295|0|1"));
        QCOMPARE(d.valor("SELECT count(*) FROM marcajes WHERE typeof(tarjeta) <> 'integer'").toInt(), 0);
    }

    void marcajeSinBaseDatos()
    {
        QString error;
        cc.RutaBaseDatos = dir.path(); // a folder, not a database
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0, &error), R::ErrorBaseDatos);
        QVERIFY(!error.isEmpty());
        cc.RutaBaseDatos = dir.filePath("otro/zeb.db");
        QCOMPARE(PrepararBaseDatos(cc), QString());
        Directa(cc.RutaBaseDatos).exec("DROP TABLE marcajes");
        error.clear();
        QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0, &error), R::ErrorBaseDatos);
        QVERIFY2(error.contains("marcajes"), qPrintable(error));
    }

    // Another connection holds the write lock: the punch waits for it, then is
    // stored (or found a duplicate) once it is released, or reports a fault
    // when the lock outlasts the wait; never a false duplicate.
    void baseBloqueada_data()
    {
        QTest::addColumn<bool>("soltarPronto");
        QTest::addColumn<int>("terminalDelOtro");
        QTest::addColumn<R>("esperado");
        QTest::addColumn<int>("filas");
        QTest::newRow("soltado a tiempo, otro marcaje") << true << 8 << R::Insertado << 2;
        QTest::newRow("soltado a tiempo, el mismo marcaje") << true << 1 << R::Duplicado << 1;
        QTest::newRow("retenido, el mismo marcaje") << false << 1 << R::ErrorBaseDatos << 0;
    }
    void baseBloqueada()
    {
        QFETCH(bool, soltarPronto);
        QFETCH(int, terminalDelOtro);
        QFETCH(R, esperado);
        QFETCH(int, filas);
        QCOMPARE(PrepararBaseDatos(cc), QString());
        QSemaphore tomado, soltar;
        const QString ruta = cc.RutaBaseDatos;
        QScopedPointer<QThread> otro(QThread::create([&] {
            {
                Directa d(ruta);
                QSqlQuery q(d.db());
                q.exec("BEGIN IMMEDIATE");
                q.prepare("INSERT INTO marcajes (fechahora, numero_terminal) VALUES ('2024-03-15 08:05:09', ?)");
                q.addBindValue(terminalDelOtro);
                q.exec();
                tomado.release();
                if (soltarPronto) {
                    QThread::msleep(300);
                    q.exec("COMMIT");
                } else {
                    soltar.acquire();
                    q.exec("ROLLBACK");
                }
            }
        }));
        otro->start();
        tomado.acquire();
        QString error;
        const R r = GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0, &error);
        soltar.release();
        otro->wait();
        QCOMPARE(r, esperado);
        QCOMPARE(error.isEmpty(), r != R::ErrorBaseDatos);
        QCOMPARE(cuenta("marcajes"), filas);
        if (r == R::ErrorBaseDatos) // nothing was stored: the next download stores it
            QCOMPARE(GrabarMarcaje(cc, 1, kMomento, 0, 0, 1, 0), R::Insertado);
    }

    void dosHilosMismosMarcajes()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        std::array<QAtomicInt, 3> resultados{};
        auto descarga = [&] {
            for (int i = 0; i < 200; ++i)
                resultados[int(GrabarMarcaje(cc, 7, kMomento.addSecs(i), 0, 0, quint32(i), 0))].ref();
        };
        QScopedPointer<QThread> a(QThread::create(descarga)), b(QThread::create(descarga));
        a->start();
        b->start();
        a->wait();
        b->wait();
        QCOMPARE(resultados[int(R::ErrorBaseDatos)].loadRelaxed(), 0);
        QCOMPARE(resultados[int(R::Insertado)].loadRelaxed(), 200);
        QCOMPARE(resultados[int(R::Duplicado)].loadRelaxed(), 200);
        QCOMPARE(cuenta("marcajes"), 200);
    }

    void incidencias()
    {
        QCOMPARE(PrepararBaseDatos(cc), QString());
        DescripcionesIncidencias.fill(QString());
        {
            Directa d(cc.RutaBaseDatos);
            d.db().transaction();
            for (int c = 100; c >= 0; --c) // inserted backwards: the order comes from codigo
                d.exec("INSERT INTO Incidencias VALUES (?, ?)",
                       {c, c == 5 ? QVariant(QMetaType::fromType<QString>()) : QVariant(QString("inc %1").arg(c))});
            d.db().commit();
        }
        QCOMPARE(CargarIncidencias(cc), QString("El subíndice está fuera del intervalo"));
        QCOMPARE(DescripcionesIncidencias[0], QString("inc 0"));
        QCOMPARE(DescripcionesIncidencias[5], QString());
        QCOMPARE(DescripcionesIncidencias[99], QString("inc 99"));

        Directa(cc.RutaBaseDatos).exec("DELETE FROM Incidencias WHERE codigo >= 3");
        Directa(cc.RutaBaseDatos).exec("UPDATE Incidencias SET descripcion = 'Médico' WHERE codigo = 1");
        QCOMPARE(CargarIncidencias(cc), QString());
        QCOMPARE(DescripcionesIncidencias[1], QString::fromUtf8("Médico"));
        QCOMPARE(DescripcionesIncidencias[3], QString("inc 3")); // beyond the rows: the earlier text stays
        QCOMPARE(DescripcionesIncidencias[99], QString("inc 99"));

        Directa(cc.RutaBaseDatos).exec("DROP TABLE Incidencias");
        QVERIFY(!CargarIncidencias(cc).isEmpty());
        QCOMPARE(DescripcionesIncidencias[1], QString::fromUtf8("Médico"));
    }
};

QTEST_GUILESS_MAIN(TestStorageAdo)
#include "test_storage_ado.moc"

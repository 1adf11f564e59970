// The real program as a process, copied into temporary folders so its
// config.ini and database land there: service mode (--servicio) against
// simulated TCP terminals, the single-instance lock between services and
// windows, and options it refuses.

#include "shell/nucleo/destino_base_datos.h"
#include "tests/shell/banco.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <sys/stat.h>

namespace {

const QByteArray Aviso = "¡ATENCIÓN!, este programa ya se está ejecutando, es preferible tener sólo una instancia "
                         "ejecutándose.";

MOD_ado::CadenaConexion bd(const QString &programa) { return {programa + "/datos/zeb.db", "qwrT958"}; }
// An option, the exit status, and what standard output and standard error must contain (empty: nothing).
struct Opcion { QString opcion; int estado; QString enSalida, enError; };

int marcajes(const QString &p) { return consultar(bd(p).RutaBaseDatos, "SELECT count(*) FROM marcajes").value(0).toInt(); }

} // namespace

class TestServicio : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<korasim::Simulador> sim_;
    std::vector<std::unique_ptr<QProcess>> procesos_;

    // A folder holding a copy of the program; with a polling period, also its
    // config.ini and an empty database.
    QString instalar(const QString &nombre, const QString &lectura = {}, const QString &timeout = "1")
    {
        const QString programa = dir_->filePath(nombre);
        if (!QDir().mkpath(programa) || !QFile::copy(KALVEROSTIN_PROGRAMA, programa + "/kalverostin"))
            qFatal("cannot install the program");
        if (lectura.isEmpty())
            return programa;
        MOD_ini::EscribirIni(programa + "/config.ini", "comunicaciones", "lectura", lectura);
        MOD_ini::EscribirIni(programa + "/config.ini", "comunicaciones", "timeout", timeout);
        if (!MOD_ado::PrepararBaseDatos(bd(programa)).isEmpty())
            qFatal("cannot create the database");
        return programa;
    }
    void anadir(const QString &programa, int codigo, const QString &nombre, const QString &ip)
    {
        QCOMPARE(MOD_ado::InsertarTerminal(bd(programa), QString::number(codigo), nombre, ip, "2", "1"), QString());
    }
    // With `diario`, both output streams go to that file and it is named as the journal's.
    QProcess *arrancar(const QString &programa, const QStringList &argumentos, const QString &diario = {})
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
        entorno.insert("TMPDIR", dir_->filePath("tmp")); // where the single-instance lock lives
        for (const char *v : {"RUNTIME_DIRECTORY", "STATE_DIRECTORY", "DISPLAY", "WAYLAND_DISPLAY"})
            entorno.remove(v);
        if (!diario.isEmpty()) {
            QFile(diario).open(QIODevice::WriteOnly);
            struct stat st {};
            if (::stat(QFile::encodeName(diario).constData(), &st) != 0)
                qFatal("cannot create the journal file");
            entorno.insert("JOURNAL_STREAM", QString("%1:%2").arg(st.st_dev).arg(st.st_ino));
            p->setStandardOutputFile(diario, QIODevice::Append);
            p->setStandardErrorFile(diario, QIODevice::Append);
        }
        entorno.insert("XDG_CONFIG_HOME", dir_->filePath("xdg"));
        // A platform that does not exist: a service that touched the GUI would abort.
        entorno.insert("QT_QPA_PLATFORM", argumentos.isEmpty() ? "offscreen" : "ninguna");
        p->setProcessEnvironment(entorno);
        p->setWorkingDirectory(dir_->path()); // not the program's folder
        p->setChildProcessModifier([] { ::umask(0); }); // what it creates must not rely on the umask
        p->start(programa + "/kalverostin", argumentos);
        if (!p->waitForStarted(Espera))
            qFatal("the program did not start");
        procesos_.push_back(std::move(p));
        return procesos_.back().get();
    }
    // Ended, by itself or on SIGTERM, with status 0.
    static bool terminaBien(QProcess *p) { return p->waitForFinished(Espera) && p->exitStatus() == QProcess::NormalExit && !p->exitCode(); }
    // A second start that warns and, being a window, waits on its box.
    void rechazado(QProcess *p)
    {
        QByteArray errores;
        QTRY_VERIFY_WITH_TIMEOUT((errores += p->readAllStandardError()).contains(Aviso), Espera);
        p->kill();
        p->waitForFinished(Espera);
        QCOMPARE(p->state(), QProcess::NotRunning);
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(QDir().mkpath(dir_->filePath("tmp")));
        sim_ = std::make_unique<korasim::Simulador>();
    }
    void cleanup()
    {
        for (auto &p : procesos_) {
            p->kill();
            p->waitForFinished(Espera);
        }
        procesos_.clear();
        sim_.reset();
        dir_.reset();
    }

    // Help and version go to standard output and succeed; anything unknown
    // gets the usage on standard error and status 2.
    void opciones_data()
    {
        QTest::addColumn<Opcion>("f");
        QTest::newRow("ayuda") << Opcion{"--help", 0, "--servicio", ""};
        QTest::newRow("version") << Opcion{"--version", 0, "kalverostin 1.", ""};
        QTest::newRow("desconocida") << Opcion{"--ventana", 2, "", "--servicio"};
    }
    void opciones()
    {
        QFETCH(Opcion, f);
        const auto &[opcion, estado, enSalida, enError] = f;
        QProcess *p = arrancar(instalar("p"), {opcion});
        QVERIFY(p->waitForFinished(Espera));
        QCOMPARE(p->exitCode(), estado);
        const QString salida = QString::fromUtf8(p->readAllStandardOutput());
        const QString error = QString::fromUtf8(p->readAllStandardError());
        QVERIFY2(enSalida.isEmpty() ? salida.isEmpty() : salida.contains(enSalida), qPrintable(salida));
        QVERIFY2(enError.isEmpty() ? error.isEmpty() : error.contains(enError), qPrintable(error));
    }

    // Polls every 3 s (the cycle's rules are the window tests', the schedule
    // configuracionSinEscritura's), keeps other starts out, ends on SIGTERM;
    // then a killed window's lock does not block the next start.
    void servicioEInstanciaUnica()
    {
        const QString programa = instalar("p", "0.05"), ip = direccionAleatoria();
        auto &uno = simularTcp(*sim_, 1, ip, 5);
        anadir(programa, 1, "Uno", ip);
        anadir(programa, 3, "Muerto", direccionAleatoria());

        // Written to the journal, failures carry priority <3> and the rest <6>.
        const QString diario = dir_->filePath("diario");
        QProcess *servicio = arrancar(programa, {"--servicio"}, diario);
        const auto leer = [&] { return sinMotivos(lineasDe(diario)); };
        QTRY_VERIFY_WITH_TIMEOUT(leer().contains("<3>F, error en comunicaciones, terminal Muerto") &&
                                     leer().contains("<6>F, OK, Uno (marcajes leídos: 5)"), Espera);
        QCOMPARE(marcajes(programa), 5);

        // The cycle goes on: a new punch arrives with a later run, only once.
        uno.agregarMarcaje(QDateTime::currentDateTime(), 4242);
        QTRY_VERIFY_WITH_TIMEOUT(leer().contains("<6>F, OK, Uno (marcajes leídos: 1)"), Espera);
        QCOMPARE(marcajes(programa), 6);

        // A second service and a window are refused while it runs; the window touches nothing.
        const QString otro = instalar("q", "0"), ventana = instalar("r");
        QProcess *segundo = arrancar(otro, {"--servicio"});
        QVERIFY(segundo->waitForFinished(Espera) && segundo->exitCode() != 0);
        QVERIFY(segundo->readAllStandardError().contains(Aviso) && segundo->readAllStandardOutput().isEmpty());
        rechazado(arrancar(ventana, {}));
        QVERIFY(!QFile::exists(ventana + "/config.ini"));

        servicio->terminate(); // SIGTERM
        QVERIFY(terminaBien(servicio));

        // A window takes the lock released by the service and holds it.
        QProcess *primera = arrancar(ventana, {});
        // config.ini is written at start-up before the database is created.
        QTRY_VERIFY_WITH_TIMEOUT(QFile(ventana + "/config.ini").size() > 0 && QFile::exists(ventana + "/datos/zeb.db"),
                                 Espera);
        rechazado(arrancar(otro, {"--servicio"}));
        // Nothing it created is writable by others, and it listens on no socket.
        for (const QString &r : {ventana + "/config.ini", ventana + "/datos", ventana + "/datos/zeb.db",
                                 dir_->filePath("tmp/kalverostin.lock"), dir_->filePath("xdg/autostart/KLAVEROSTIN.desktop")})
            QVERIFY2(QFileInfo::exists(r) && !(QFileInfo(r).permissions() & (QFile::WriteOther | QFile::WriteGroup)),
                     qPrintable(r));
        QSet<QString> propios;
        const QString fd = QStringLiteral("/proc/%1/fd/").arg(primera->processId());
        for (const QString &n : QDir(fd).entryList(QDir::System | QDir::NoDotAndDotDot))
            if (const QString destino = QFile::symLinkTarget(fd + n); destino.contains("socket:["))
                propios << destino.section('[', 1).chopped(1);
        for (const char *tabla : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"})
            for (const QString &l : lineasDe(tabla).mid(1)) { // column 3 is the state (0A: listening), 9 the inode
                const QStringList c = l.simplified().split(' ');
                QVERIFY2(!((QByteArray(tabla).contains("udp") || c.value(3) == "0A") && propios.contains(c.value(9))), tabla);
            }
        // Killed, it leaves a lock behind that does not block the next start.
        primera->kill();
        QVERIFY(primera->waitForFinished(Espera));
        QVERIFY(QFile::remove(ventana + "/config.ini"));
        QProcess *tercera = arrancar(ventana, {});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ventana + "/config.ini"), Espera);
        QVERIFY(!tercera->readAllStandardError().contains(Aviso));
    }

    // A config.ini holding the database password that other accounts can read
    // is reported once, and left as it is; the password is shown nowhere.
    void claveALaVista_data()
    {
        QTest::addColumn<bool>("legible");
        QTest::addColumn<int>("avisos");
        QTest::newRow("legible por otros") << true << 1;
        QTest::newRow("solo el propietario") << false << 0;
    }
    void claveALaVista()
    {
        QFETCH(bool, legible);
        const QString programa = instalar("p"), ini = programa + "/config.ini";
        MOD_ini::EscribirIni(ini, "datos", "bd", "postgresql://u:Cl4ve-Secreta@127.0.0.1:1/zeb");
        MOD_ini::EscribirIni(ini, "comunicaciones", "lectura", "0");
        const auto modo = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                          | QFileDevice::WriteUser
                          | (legible ? QFileDevice::ReadGroup | QFileDevice::ReadOther : QFileDevice::Permissions());
        QVERIFY(QFile::setPermissions(ini, modo));
        QProcess *servicio = arrancar(programa, {"--servicio"});
        QByteArray errores;
        QTRY_VERIFY_WITH_TIMEOUT((errores += servicio->readAllStandardError()).contains("\n"), Espera);
        QTest::qWait(500);
        const QByteArray salida = servicio->readAllStandardOutput();
        errores += servicio->readAllStandardError();
        QTEST(int(salida.count("contiene la clave de la base de datos y otros usuarios del sistema pueden leerlo")),
              "avisos");
        QVERIFY2(!(salida + errores).contains("Cl4ve") && errores.contains("u:***@127.0.0.1:1/zeb"), errores.data());
        QCOMPARE(QFile::permissions(ini), modo);
    }

    // A config.ini that cannot be written (one an administrator made as root):
    // the fired schedule is an error line and is kept in the database, so a
    // restart in its minute does not send the clock again; and a terminal
    // added to the table meanwhile is polled by the next run.
    void configuracionSinEscritura()
    {
        if (QTime::currentTime().second() > 40)
            QTest::qWait((61 - QTime::currentTime().second()) * 1000);
        const QString programa = instalar("p", "0.05"), ini = programa + "/config.ini";
        const QString ip1 = direccionAleatoria(), ip2 = direccionAleatoria();
        auto &uno = simularTcp(*sim_, 1, ip1);
        simularTcp(*sim_, 2, ip2, 2);
        anadir(programa, 1, "Uno", ip1);
        MOD_ini::EscribirIni(ini, "cambiohora", "hora1", QDateTime::currentDateTime().toString("dd/MM/yyyy HH:mm:ss"));
        MOD_ini::EscribirIni(ini, "cambiohora", "hora2", "29/03/2026 03:00:00");
        MOD_ini::EscribirIni(ini, "cambiohora", "activada", "True");
        const bool root = ::geteuid() == 0;
        if (root ? QProcess::execute("chattr", {"+i", ini}) != 0 : !QFile::setPermissions(ini, QFileDevice::ReadOwner))
            QSKIP("config.ini cannot be made read-only here");
        const auto desbloquear = qScopeGuard([&] {
            if (root)
                QProcess::execute("chattr", {"-i", ini});
        });
        const QString diario = dir_->filePath("diario");
        const auto lineas = [&](const QString &parte) { return lineasDe(diario).filter(parte); };
        QProcess *servicio = arrancar(programa, {"--servicio"}, diario);
        QTRY_COMPARE_WITH_TIMEOUT(uno.relojesRecibidos(), 1, Espera);
        QTRY_COMPARE_WITH_TIMEOUT(lineas("<3>F, ERROR al guardar la configuración: no se puede escribir " + ini).size(), 1,
                                  Espera);
        anadir(programa, 2, "Dos", ip2);
        QTRY_COMPARE_WITH_TIMEOUT(lineas("<6>F, OK, Dos (marcajes leídos: 2)").size(), 1, Espera);
        servicio->terminate();
        QVERIFY(servicio->waitForFinished(Espera));

        arrancar(programa, {"--servicio"}, diario);
        QTRY_COMPARE_WITH_TIMEOUT(lineas("<6>El cambio de hora programado (").filter(") ya se hizo: queda desactivado").size(),
                                  1, Espera);
        QTest::qWait(1500); // ticks of the trigger minute
        QCOMPARE(uno.relojesRecibidos(), 1);
    }

    // Killed (-9) in the middle of its first download into a server database
    // that has none of the program's tables yet: every lane knows where it is
    // from its first batch, so the next start stores every punch, once.
    void muerteEnPrimeraDescarga()
    {
        const QString url = qEnvironmentVariable("KALVEROSTIN_PG_URL");
        if (url.isEmpty())
            QSKIP("KALVEROSTIN_PG_URL no está definida: ejecute las pruebas con scripts/pg-test.sh");
        const MOD_ado::CadenaConexion cc{url, {}};
        const auto contar = [&] { // rows, and distinct punches among them
            const QStringList c = consultar(url, "SELECT count(*), count(DISTINCT (numero_terminal, fechahora, tarjeta)) "
                                                 "FROM marcajes").value(0).split('|');
            return QList<int>({c.value(0).toInt(), c.value(1).toInt()});
        };
        QCOMPARE(MOD_ado::PrepararBaseDatos(cc), QString());
        QCOMPARE(consultar(url, "DELETE FROM terminales_1; DROP TABLE marcajes, kalverostin_terminales, kalverostin_estado"),
                 QStringList());
        const QString programa = instalar("p", "0.05");
        MOD_ini::EscribirIni(programa + "/config.ini", "datos", "bd", url);
        QVERIFY(QFile::setPermissions(programa + "/config.ini", QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const int porTerminal = 1200, terminales = 4;
        for (int c = 1; c <= terminales; ++c) {
            const QString ip = direccionAleatoria();
            simularTcp(*sim_, c, ip, porTerminal).fijarFallos({.retrasoMs = 2}); // a download of a few seconds
            QCOMPARE(MOD_ado::InsertarTerminal(cc, QString::number(c), QString("T%1").arg(c), ip, "2", "1"), QString());
        }
        QProcess *primero = arrancar(programa, {"--servicio"});
        QTRY_VERIFY_WITH_TIMEOUT(contar()[0] >= 300, Espera);
        primero->kill();
        QVERIFY(primero->waitForFinished(Espera));
        QVERIFY2(contar()[0] < terminales * porTerminal, "the download ended before the kill");
        for (int c = 1; c <= terminales; ++c)
            sim_->terminal(c)->fijarFallos({});
        arrancar(programa, {"--servicio"});
        QTRY_COMPARE_WITH_TIMEOUT(contar(), QList<int>({terminales * porTerminal, terminales * porTerminal}), Espera);
    }

    // --estado reads the status the downloads left, beside a running service:
    // a table or JSON, and an exit status for monitoring tools.
    void estado()
    {
        const QString programa = instalar("p", "0");
        anadir(programa, 1, "Uno", "10.0.0.1");
        anadir(programa, 2, "Dos \"x\"", "10.0.0.2");
        anadir(programa, 3, "Tres", "10.0.0.3");
        const QDateTime ayer(QDate(2026, 12, 6), QTime(9, 30)), hoy(QDate(2026, 12, 7), QTime(10, 0));
        const MOD_ado::CadenaConexion cc = bd(programa);
        MOD_ado::AlmacenMarcajes almacen(cc);
        const auto guardar = [&](int codigo, const MOD_ado::EstadoTerminal &e) {
            QVERIFY(almacen.GuardarEstado(ClaveTerminal({0, qint16(codigo), QString("10.0.0.%1").arg(codigo), {}, 2, 1}), e));
        };
        MOD_ado::EstadoTerminal uno, dos, ronda; // Uno read today, its clock 95 s ahead; Dos failing since yesterday
        uno.ultimaLectura = uno.relojLeido = hoy;
        uno.pendientes = 0;
        uno.desfase = 95;
        dos.ultimaLectura = dos.fallandoDesde = ayer;
        dos.ultimoError = ronda.ultimoError = hoy;
        dos.motivo = "timeout, no se reciben datos";
        ronda.motivo = "la lectura de todos los terminales duró 95 s, más que su periodo de 1 min";
        guardar(1, uno);
        guardar(2, dos);
        QVERIFY(almacen.GuardarEstado(MOD_ado::kClaveRonda, ronda));
        const auto consultar = [&](const QStringList &opciones) {
            QProcess *p = arrancar(programa, opciones);
            p->waitForFinished(Espera);
            return std::pair{p->exitCode(), QString::fromUtf8(p->readAllStandardOutput())};
        };
        const auto [estado, tabla] = consultar({"--estado"});
        QCOMPARE(estado, 1);
        QCOMPARE(tabla.split('\n', Qt::SkipEmptyParts),
                 QStringList({"TERMINAL  CÓDIGO  ESTADO    ÚLTIMA LECTURA     PENDIENTES  RELOJ  ÚLTIMO ERROR       MOTIVO",
                              "Uno       1       responde  07/12/26 10:00:00  0           +95 s",
                              "Dos \"x\"   2       falla     06/12/26 09:30:00                     07/12/26 10:00:00  "
                              "timeout, no se reciben datos",
                              "Tres      3       sin leer",
                              "Última lectura más larga que su periodo: 07/12/26 10:00:00, la lectura de todos los "
                              "terminales duró 95 s, más que su periodo de 1 min"}));
        const auto [estadoJson, json] = consultar({"--estado", "--json"});
        QCOMPARE(estadoJson, 1);
        QStringList resumen;
        for (const QJsonValue &v : QJsonDocument::fromJson(json.toUtf8()).array())
            resumen << v["terminal"].toString() + ":" + v["estado"].toString() + ":" + v["motivo"].toString("-") + ":" +
                           QString::number(v["desfase_reloj"].toInt(-1));
        QCOMPARE(resumen, QStringList({"Uno:responde:-:95", "Dos \"x\":falla:timeout, no se reciben datos:-1",
                                       "Tres:sin_leer:-:-1"}));

        guardar(2, uno);
        QCOMPARE(consultar({"--estado"}).first, 0);
        MOD_ini::EscribirIni(programa + "/config.ini", "datos", "bd", programa + "/no/hay.db");
        QCOMPARE(consultar({"--estado"}).first, 2);
    }

    // SIGTERM while a run waits on a silent terminal ends the service without
    // waiting out the communications timeout (120 s, beyond the wait below).
    void finDuranteEspera()
    {
        const QString programa = instalar("p", "0.02", "120");
        const QString ip = direccionAleatoria();
        simularTcp(*sim_, 1, ip).fijarFallos({.silencioso = true});
        anadir(programa, 1, "Mudo", ip);
        QProcess *servicio = arrancar(programa, {"--servicio"});
        QTRY_VERIFY_WITH_TIMEOUT(!sim_->registro().isEmpty(), Espera); // the run is waiting for an answer
        servicio->terminate();
        QVERIFY2(terminaBien(servicio), "the service waited for the terminal's timeout");
        QVERIFY(servicio->readAllStandardOutput().isEmpty()); // no line for an abandoned exchange
    }
};

QTEST_GUILESS_MAIN(TestServicio)
#include "test_servicio.moc"

#include "storage/conexion.h"

#include "common/archivos.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>

namespace MOD_ado {

namespace {

std::atomic<quint64> contadorConexiones{0};

const QString kControladorAccess = QStringLiteral("Microsoft Access Driver (*.mdb, *.accdb)");

QMutex mutex;
QString controladorFijado;       // guarded by mutex
QString claveArchivoFijada;      // guarded by mutex
QSet<QString> postgresPreparadas; // guarded by mutex: URLs whose tables this process has checked
QString baseCreable;              // guarded by mutex

QString rutaLimpia(const QString &ruta) { return QDir::cleanPath(QFileInfo(ruta).absoluteFilePath()); }

bool puedeCrearse(const QString &ruta)
{
    QMutexLocker l(&mutex);
    return baseCreable.isEmpty() || baseCreable == rutaLimpia(ruta);
}

// Messages about a PostgreSQL database name it without its password.
QString pgMensaje(const CadenaConexion &cc, const QString &que, const QString &detalle)
{
    return QStringLiteral("%1 %2: %3").arg(que, RutaParaMostrar(cc.RutaBaseDatos), detalle);
}

// libpq keywords a URL may set: security, identification and keepalives.
const QStringList kParametrosPostgreSQL = {
    QStringLiteral("sslmode"),          QStringLiteral("sslrootcert"),      QStringLiteral("sslcert"),
    QStringLiteral("sslkey"),           QStringLiteral("sslpassword"),      QStringLiteral("sslcrl"),
    QStringLiteral("sslcrldir"),
    QStringLiteral("channel_binding"),  QStringLiteral("connect_timeout"),  QStringLiteral("application_name"),
    QStringLiteral("passfile"),         QStringLiteral("keepalives"),       QStringLiteral("keepalives_idle"),
    QStringLiteral("keepalives_interval"), QStringLiteral("keepalives_count"), QStringLiteral("tcp_user_timeout"),
};
const QStringList kNumericos = {QStringLiteral("connect_timeout"), QStringLiteral("keepalives"),
                                QStringLiteral("keepalives_idle"), QStringLiteral("keepalives_interval"),
                                QStringLiteral("keepalives_count"), QStringLiteral("tcp_user_timeout")};
const QStringList kModosSsl = {QStringLiteral("disable"), QStringLiteral("allow"),     QStringLiteral("prefer"),
                               QStringLiteral("require"), QStringLiteral("verify-ca"), QStringLiteral("verify-full")};

// QPSQL turns every ';' of the options into a blank and appends them to the
// libpq connection string, so a value is quoted there and may hold no ';'.
QString valorLibpq(const QString &v)
{
    QString r = v;
    r.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return u'\'' + r + u'\'';
}

// The driver's connect options from the URL's query; false with the reason
// when a parameter is unknown, repeated or has a value libpq would misread.
bool opcionesPostgreSQL(const QUrl &url, QString &opciones, QString &problema)
{
    // A server that does not answer must not hold a download for minutes; a
    // vanished peer is noticed in about a minute on both sides, so that the
    // server frees the terminals a collector that disappeared was reading
    // (the operating system's defaults wait over two hours when idle, and
    // a quarter of an hour or more with data unacknowledged, which keepalives
    // do not cover: hence the user timeout too, in milliseconds).
    std::map<QString, QString> valores{
        {QStringLiteral("connect_timeout"), QStringLiteral("10")},
        {QStringLiteral("application_name"), QStringLiteral("kalverostin")},
        {QStringLiteral("keepalives"), QStringLiteral("1")},
        {QStringLiteral("keepalives_idle"), QStringLiteral("30")},
        {QStringLiteral("keepalives_interval"), QStringLiteral("10")},
        {QStringLiteral("keepalives_count"), QStringLiteral("3")},
        {QStringLiteral("tcp_user_timeout"), QStringLiteral("60000")},
        // Notices ("already exists") would reach standard error and the journal.
        {QStringLiteral("options"), QStringLiteral("-c tcp_keepalives_idle=30 -c tcp_keepalives_interval=10 "
                                                   "-c tcp_keepalives_count=3 -c tcp_user_timeout=60000 "
                                                   "-c client_min_messages=warning")}};
    QStringList desconocidos, repetidos, malos;
    QSet<QString> vistos;
    for (const auto &[clave, valor] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (!kParametrosPostgreSQL.contains(clave)) {
            desconocidos << clave;
            continue;
        }
        if (vistos.contains(clave)) {
            repetidos << clave;
            continue;
        }
        vistos.insert(clave);
        bool numero = true;
        const int segundos = valor.toInt(&numero);
        const bool control = std::any_of(valor.begin(), valor.end(), [](QChar c) { return c.unicode() < 0x20; });
        if (valor.isEmpty() || valor.contains(u';') || control || (clave == u"sslmode" && !kModosSsl.contains(valor))
            || (clave == u"channel_binding" && !QStringList{"disable", "prefer", "require"}.contains(valor))
            || (kNumericos.contains(clave) && (!numero || segundos < (clave == u"keepalives" ? 0 : 1)))) {
            malos << clave;
            continue;
        }
        valores[clave] = valor;
    }
    if (!desconocidos.isEmpty())
        problema = QStringLiteral("parámetros desconocidos: %1 (se admiten %2)")
                       .arg(desconocidos.join(QStringLiteral(", ")), kParametrosPostgreSQL.join(QStringLiteral(", ")));
    else if (!repetidos.isEmpty())
        problema = QStringLiteral("parámetros repetidos: %1").arg(repetidos.join(QStringLiteral(", ")));
    else if (!malos.isEmpty())
        problema = QStringLiteral("valores no válidos en: %1").arg(malos.join(QStringLiteral(", ")));
    if (!problema.isEmpty())
        return false;
    QStringList partes;
    for (const auto &[clave, valor] : valores)
        partes << clave + u'=' + valorLibpq(valor);
    opciones = partes.join(u';');
    return true;
}

// An ODBC connection-string value that holds ; { } or edge blanks goes
// between braces, a closing brace doubled; others go as they are, because
// not every driver removes the braces.
QString valorOdbc(const QString &v)
{
    static const QRegularExpression especial(QStringLiteral("[;{}]|^\\s|\\s$"));
    if (!v.contains(especial))
        return v;
    QString r = v;
    r.replace(u'}', QStringLiteral("}}"));
    return u'{' + r + u'}';
}

} // namespace

QString textoError(const QSqlError &e)
{
    const QString texto = e.databaseText().isEmpty() ? e.text() : e.databaseText();
    // One line for the log: a server's message spans several (a tab starts a
    // continuation; LINE n: and its caret quote the statement), and the
    // driver adds the error code in brackets, empty when there is none.
    static const QRegularExpression cita(QStringLiteral("^LINE \\d+:|^\\s*\\^\\s*$"));
    QString r;
    for (const QString &linea : texto.split(u'\n')) {
        const QString limpia = linea.simplified();
        if (limpia.isEmpty() || limpia == u"()" || cita.match(linea).hasMatch())
            continue;
        if (!r.isEmpty())
            r += linea.startsWith(u'\t') || limpia.startsWith(u'(') ? QStringLiteral(" ") : QStringLiteral("; ");
        r += limpia;
    }
    return r.isEmpty() ? QStringLiteral("Error de la base de datos sin descripción.") : r;
}

void fijarControladorOdbc(const QString &controlador, const QString &claveArchivo)
{
    QMutexLocker l(&mutex);
    controladorFijado = controlador;
    claveArchivoFijada = controlador.isEmpty() ? QString() : claveArchivo;
}

void fijarBaseCreable(const QString &ruta)
{
    QMutexLocker l(&mutex);
    baseCreable = ruta.isEmpty() ? QString() : rutaLimpia(ruta);
}

QString controladorOdbc()
{
    QMutexLocker l(&mutex);
    return controladorFijado.isEmpty() ? kControladorAccess : controladorFijado;
}

Conexion::Conexion(const CadenaConexion &cc, bool prepararTablas) : d_(&dialectoDe(cc.RutaBaseDatos))
{
    bool nueva = false;
    switch (d_->motor) {
    case Motor::SQLite:
        if (!abrirSQLite(cc, nueva))
            return;
        break;
    case Motor::PostgreSQL:
        if (!abrirPostgreSQL(cc))
            return;
        {
            QMutexLocker l(&mutex);
            nueva = !postgresPreparadas.contains(cc.RutaBaseDatos);
        }
        break;
    case Motor::Access:
        abrirAccess(cc);
        return;
    }
    if (nueva || prepararTablas)
        error_ = crearTablas();
    if (error_.isEmpty() && d_->tablasPropiasAlConectar) {
        QMutexLocker l(&mutex);
        postgresPreparadas.insert(cc.RutaBaseDatos);
    }
}

bool Conexion::registrar(const QString &controlador)
{
    if (!QSqlDatabase::isDriverAvailable(controlador)) {
        error_ = QStringLiteral("Falta el controlador %1 de Qt SQL en este sistema.").arg(controlador);
        return false;
    }
    nombre_ = QStringLiteral("MOD_ado_%1_%2")
                  .arg(quintptr(QThread::currentThreadId()))
                  .arg(contadorConexiones.fetch_add(1));
    db_ = QSqlDatabase::addDatabase(controlador, nombre_);
    return true;
}

bool Conexion::abrirSQLite(const CadenaConexion &cc, bool &nueva)
{
    if (cc.RutaBaseDatos.trimmed().isEmpty()) {
        error_ = QStringLiteral("No se ha indicado el archivo de la base de datos.");
        return false;
    }
    // QSQLITE would create an empty file on its own; create it here, with its
    // tables (an empty file is one such creation left half done).
    const QFileInfo archivo(cc.RutaBaseDatos);
    if (!archivo.exists() && !puedeCrearse(cc.RutaBaseDatos)) {
        error_ = QStringLiteral("No se encuentra la base de datos %1. Compruebe el valor bd de la sección [datos] "
                                "de config.ini: solo la base de datos predeterminada se crea cuando falta.")
                     .arg(QDir::toNativeSeparators(archivo.absoluteFilePath()));
        return false;
    }
    nueva = !archivo.exists() || archivo.size() == 0;
    if (nueva && !crearCarpetas(archivo.absolutePath())) {
        error_ = QStringLiteral("No se puede crear la carpeta %1").arg(QDir::toNativeSeparators(archivo.absolutePath()));
        return false;
    }
    if (!registrar(QStringLiteral("QSQLITE")))
        return false;
    db_.setDatabaseName(cc.RutaBaseDatos);
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db_.open()) {
        error_ = textoError(db_.lastError());
        return false;
    }
    QSqlQuery q(db_);
    // A file that cannot switch to WAL right now still works with its rollback journal.
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    if (!q.exec(QStringLiteral("PRAGMA synchronous=FULL"))) {
        error_ = textoError(q.lastError());
        return false;
    }
    return true;
}

bool Conexion::abrirPostgreSQL(const CadenaConexion &cc)
{
    const QUrl url(cc.RutaBaseDatos, QUrl::StrictMode);
    const QString base = url.path(QUrl::FullyDecoded).mid(1);
    if (!url.isValid() || url.host().isEmpty() || base.isEmpty() || base.contains(u'/')) {
        error_ = pgMensaje(cc, QStringLiteral("La dirección de la base de datos PostgreSQL no es válida:"),
                           QStringLiteral("se espera postgresql://usuario:clave@servidor:puerto/base"));
        return false;
    }
    QString opciones, problema;
    if (!opcionesPostgreSQL(url, opciones, problema)) {
        error_ = pgMensaje(cc, QStringLiteral("La dirección de la base de datos PostgreSQL no es válida:"), problema);
        return false;
    }
    // OpenSSL would ask for the key's pass phrase on the terminal, where a
    // service has nobody, and then fail with a bare "processing error".
    const QUrlQuery consulta(url);
    const QString clavePrivada = consulta.hasQueryItem(QStringLiteral("sslkey"))
                                     ? consulta.queryItemValue(QStringLiteral("sslkey"), QUrl::FullyDecoded)
                                     : QDir::home().filePath(QStringLiteral(".postgresql/postgresql.key"));
    if (QFile archivo(clavePrivada); !consulta.hasQueryItem(QStringLiteral("sslpassword")) &&
                                     archivo.open(QIODevice::ReadOnly) && archivo.read(4096).contains("ENCRYPTED")) {
        error_ = pgMensaje(cc, QStringLiteral("No se puede abrir la base de datos"),
                           QStringLiteral("la clave privada del certificado de cliente (%1) está protegida con "
                                          "contraseña y nadie puede escribirla aquí: añada sslpassword=<contraseña> "
                                          "a la dirección, o use una copia de la clave sin contraseña")
                               .arg(QDir::toNativeSeparators(clavePrivada)));
        return false;
    }
    if (!registrar(QStringLiteral("QPSQL")))
        return false;
    db_.setHostName(url.host());
    db_.setPort(url.port(5432));
    db_.setDatabaseName(base);
    db_.setUserName(url.userName(QUrl::FullyDecoded));
    // Without a password in the URL, libpq looks in its password file (PGPASSFILE, ~/.pgpass).
    db_.setPassword(url.password(QUrl::FullyDecoded));
    db_.setConnectOptions(opciones);
    if (!db_.open()) {
        QString detalle = textoError(db_.lastError());
        if (detalle.contains(u"does not match host name") || detalle.contains(u"certificate verify failed"))
            detalle += QStringLiteral(" (el certificado del servidor no es válido para esa dirección o no lo firma "
                                      "la autoridad indicada en sslrootcert)");
        error_ = pgMensaje(cc, QStringLiteral("No se puede abrir la base de datos"), detalle);
        return false;
    }
    return true;
}

bool Conexion::abrirAccess(const CadenaConexion &cc)
{
    if (!registrar(QStringLiteral("QODBC")))
        return false;
    const QString controlador = controladorOdbc();
    QString claveArchivo;
    {
        QMutexLocker l(&mutex);
        claveArchivo = claveArchivoFijada.isEmpty() ? QStringLiteral("DBQ") : claveArchivoFijada;
    }
    db_.setDatabaseName(QStringLiteral("DRIVER=%1;%2=%3;PWD=%4;")
                            .arg(valorOdbc(controlador), claveArchivo,
                                 valorOdbc(QDir::toNativeSeparators(cc.RutaBaseDatos)), valorOdbc(cc.ClaveBaseDatos)));
    if (db_.open())
        return true;
    // IM002: the driver manager knows no such driver; 01000 with "file not found":
    // it is registered but its library is missing.
    const QSqlError e = db_.lastError();
    const QString texto = e.databaseText() + u' ' + e.nativeErrorCode();
    if (texto.contains(u"IM002") || texto.contains(u"Data source name not found", Qt::CaseInsensitive)
        || texto.contains(u"Can't open lib", Qt::CaseInsensitive)) {
        error_ = QStringLiteral("Las bases de datos de Access (.mdb, .accdb) necesitan el controlador ODBC de "
                                "Microsoft Access (\"%1\"), que no está disponible en este sistema. Use una base "
                                "de datos SQLite (un archivo .db) o PostgreSQL (postgresql://usuario:clave@servidor:puerto/base).")
                     .arg(controlador);
    } else {
        error_ = textoError(e);
    }
    return false;
}

Conexion::~Conexion()
{
    preparadas_.clear(); // before the connection they belong to
    if (nombre_.isEmpty())
        return;
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(nombre_);
}

QString Conexion::sql(const QString &plantilla) const
{
    static const QRegularExpression nombre(QStringLiteral("\\{(\\w+)\\}"));
    QString r;
    qsizetype desde = 0;
    for (const auto &m : nombre.globalMatch(plantilla)) {
        r += plantilla.mid(desde, m.capturedStart() - desde);
        r += db_.driver()->escapeIdentifier(m.captured(1), QSqlDriver::FieldName);
        desde = m.capturedEnd();
    }
    return r + plantilla.mid(desde);
}

namespace {

// The relation a creation statement makes, as the catalogue is asked for it.
QString relacionDe(const QString &sentencia)
{
    static const QRegularExpression nombre(QStringLiteral("IF NOT EXISTS (\"?\\w+\"?)"));
    return nombre.match(sentencia).captured(1);
}

QString literal(QString texto) { return u'\'' + texto.replace(u'\'', QStringLiteral("''")) + u'\''; }

} // namespace

QString Conexion::quitarExistentes(QStringList &sentencias, QList<ColumnaNueva> &columnas)
{
    QStringList filas;
    for (const QString &s : std::as_const(sentencias))
        filas << QStringLiteral("(%1, '')").arg(literal(relacionDe(s)));
    for (const auto &[tabla, columna, tipo] : std::as_const(columnas))
        filas << QStringLiteral("(%1, %2)").arg(literal(QLatin1String(tabla)), literal(QLatin1String(columna)));
    QSqlQuery q(db_);
    if (!q.exec(QLatin1String(d_->faltan).arg(filas.join(u','))))
        return textoError(q.lastError());
    QSet<QString> faltan;
    while (q.next())
        faltan.insert(q.value(0).toString() + u'.' + q.value(1).toString());
    sentencias.removeIf([&](const QString &s) { return !faltan.contains(relacionDe(s) + u'.'); });
    columnas.removeIf([&](const ColumnaNueva &c) {
        return !faltan.contains(QLatin1String(c.tabla) + u'.' + QLatin1String(c.columna));
    });
    return {};
}

QString Conexion::crearTablas(bool soloPropias)
{
    QStringList sentencias;
    if (!soloPropias)
        for (const char *s : d_->tablas)
            sentencias << QString::fromLatin1(s);
    for (const char *s : kTablasPropias)
        sentencias << QString::fromLatin1(s);
    QList<ColumnaNueva> columnas(kColumnasNuevas.begin(), kColumnasNuevas.end());
    // An account allowed to use the tables but not to create any (a server's
    // schema is often its owner's alone) must not be refused for a CREATE of
    // something that exists; and an idle connection makes no catalogue writes.
    if (d_->faltan) {
        if (QString e = quitarExistentes(sentencias, columnas); !e.isEmpty())
            return e;
        if (sentencias.isEmpty() && columnas.isEmpty())
            return {};
    }
    if (QString e = empezarEscritura(); !e.isEmpty())
        return e;
    QSqlQuery q(db_);
    const auto fallo = [&](const QString &falta) {
        QString e = textoError(q.lastError());
        if (d_->sinPermiso && q.lastError().nativeErrorCode() == QLatin1String(d_->sinPermiso))
            e = QStringLiteral("Falta %1 en la base de datos y este usuario no puede crearla (%2). Un administrador "
                               "puede crear todas las tablas del programa y dar los permisos que necesita, una vez, "
                               "con %3.")
                    .arg(falta, e, QStringLiteral(KALVEROSTIN_ESQUEMA_POSTGRESQL));
        q.finish();
        deshacer();
        return e;
    };
    for (const QString &s : std::as_const(d_->antesDeTablas))
        if (!q.exec(s))
            return fallo({});
    for (const QString &s : std::as_const(sentencias))
        if (!q.exec(s))
            return fallo(relacionDe(s));
    const QLatin1String anadir(d_->anadirColumna);
    for (const auto &[tabla, columna, tipo] : std::as_const(columnas)) {
        const QLatin1String t(tabla), c(columna);
        if (!d_->faltan && !d_->anadeSoloSiFalta && q.exec(QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0").arg(c, t)))
            continue;
        if (!q.exec(anadir.arg(t, c, QLatin1String(tipo))))
            return fallo(QStringLiteral("la columna %1 de %2").arg(c, t));
    }
    q.finish();
    return confirmar();
}

QString Conexion::prepararTablasPropias()
{
    if (!d_->tablasPropias)
        return QStringLiteral("Una base de datos de Access no guarda las tablas propias del programa.");
    if (d_->tablasPropiasAlConectar || hechas_.contains(QStringLiteral("tablas propias")))
        return {};
    if (QString e = crearTablas(true); !e.isEmpty())
        return e;
    hechas_.insert(QStringLiteral("tablas propias"));
    return {};
}

QString Conexion::empezarEscritura()
{
    if (!d_->empezarEscritura)
        return db_.transaction() ? QString() : textoError(db_.lastError());
    QSqlQuery q(db_);
    return q.exec(QLatin1String(d_->empezarEscritura)) ? QString() : textoError(q.lastError());
}

QString Conexion::bloquearMarcajes(int numeroTerminal)
{
    if (d_->bloqueoMarcajes.isEmpty())
        return {};
    QString error;
    QSqlQuery *q = preparada(d_->bloqueoMarcajes, error);
    if (!q)
        return error;
    q->bindValue(0, numeroTerminal);
    if (!q->exec())
        error = textoError(q->lastError());
    q->finish();
    return error;
}

QSqlQuery *Conexion::preparada(const QString &sql, QString &error)
{
    std::unique_ptr<QSqlQuery> &q = preparadas_[sql];
    if (q && d_->preparadasDuranteLaSesion)
        return q.get();
    if (!q) {
        q = std::make_unique<QSqlQuery>(db_);
        q->setForwardOnly(true);
    }
    if (q->prepare(sql))
        return q.get();
    error = textoError(q->lastError());
    preparadas_.erase(sql);
    return nullptr;
}

QString Conexion::unaVez(const QString &sql)
{
    if (hechas_.contains(sql))
        return {};
    QSqlQuery q(db_);
    if (!q.exec(sql))
        return textoError(q.lastError());
    hechas_.insert(sql);
    return {};
}

QString Conexion::confirmar()
{
    if (!d_->empezarEscritura) {
        if (db_.commit())
            return {};
        const QString e = textoError(db_.lastError());
        deshacer();
        return e;
    }
    QSqlQuery q(db_);
    if (q.exec(QStringLiteral("COMMIT")))
        return {};
    const QString e = textoError(q.lastError());
    deshacer();
    return e;
}

void Conexion::deshacer()
{
    if (!d_->empezarEscritura)
        db_.rollback();
    else
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
}

} // namespace MOD_ado

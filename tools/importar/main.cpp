// kalverostin-importar <archivo.mdb> <destino>
// Copies terminales_1, Incidencias and marcajes from an Access attendance
// database into an SQLite file or a postgresql:// database, skipping the rows
// the destination already has. Exit status 0 when every row was copied or
// skipped as already there, 1 otherwise, 2 for a wrong command line.
#include "storage/mod_ado.h"
#include "tools/importar/lectura_mdb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QTextStream>
#include <climits>
#include <cmath>

using namespace MOD_ado;

namespace {

QTextStream salida(stdout);
QTextStream errores(stderr);

QString valor(const FilaMdb &f, const QString &columna) { return f.value(columna).value_or(QString()); }
bool esNulo(const FilaMdb &f, const QString &columna) { return !f.value(columna).has_value(); }

// A whole number from the export, or nothing.
std::optional<qint64> entero(const QString &texto)
{
    bool ok = false;
    const double d = texto.trimmed().toDouble(&ok);
    if (!ok || d != std::trunc(d) || std::abs(d) > 9.0e15)
        return std::nullopt;
    return qint64(d);
}

QVariant columnaEntera(const FilaMdb &f, const QString &columna, QString &error)
{
    if (esNulo(f, columna))
        return {};
    if (const auto n = entero(valor(f, columna)))
        return *n;
    error = QStringLiteral("%1 no es un número entero (\"%2\")").arg(columna, valor(f, columna));
    return {};
}

// The terminal as the duplicate rule sees it; numbers compared by value.
QString claveTerminal(qint64 codigo, const QString &descripcion, const QString &ip, qint64 tipo, qint64 com)
{
    return QStringList{QString::number(codigo), descripcion, ip, QString::number(tipo), QString::number(com)}
        .join(QChar(0x1f));
}

struct Cuenta {
    int copiadas = 0, omitidas = 0, fallidas = 0;
};

void informar(const QString &tabla, const Cuenta &c)
{
    salida << tabla << ": " << c.copiadas << " filas copiadas, " << c.omitidas << " duplicadas omitidas";
    if (c.fallidas)
        salida << ", " << c.fallidas << " no copiadas";
    salida << Qt::endl;
}

void rechazar(Cuenta &c, const QString &tabla, qsizetype fila, const QString &motivo)
{
    ++c.fallidas;
    errores << tabla << ", fila " << fila + 1 << ": " << motivo << Qt::endl;
}

bool copiarTerminales(const CadenaConexion &cc, const QVector<FilaMdb> &filas, Cuenta &c)
{
    QVector<TerminalRecord> terminales;
    if (QString e = CargarTerminales(cc, terminales); !e.isEmpty()) {
        errores << "No se pueden leer los terminales del destino: " << e << Qt::endl;
        return false;
    }
    QSet<QString> presentes;
    for (const TerminalRecord &t : terminales)
        presentes << claveTerminal(t.codigo, t.descripcion, t.IP, t.Tipo, t.Com);
    for (qsizetype i = 0; i < filas.size(); ++i) {
        const FilaMdb &f = filas[i];
        const QString codigo = valor(f, "codigo"), tipo = valor(f, "tipo"), com = valor(f, "com");
        const auto nCodigo = entero(codigo), nTipo = entero(tipo), nCom = entero(com);
        const QString clave = claveTerminal(nCodigo.value_or(-1), valor(f, "descripcion"), valor(f, "ip"),
                                            nTipo.value_or(-1), nCom.value_or(-1));
        if (nCodigo && nTipo && nCom && presentes.contains(clave)) {
            ++c.omitidas;
            continue;
        }
        if (QString e = InsertarTerminal(cc, codigo, valor(f, "descripcion"), valor(f, "ip"), tipo, com); !e.isEmpty()) {
            rechazar(c, "terminales_1", i, e);
            continue;
        }
        presentes << clave;
        ++c.copiadas;
    }
    return true;
}

void copiarIncidencias(const CadenaConexion &cc, const QVector<FilaMdb> &filas, Cuenta &c)
{
    for (qsizetype i = 0; i < filas.size(); ++i) {
        const FilaMdb &f = filas[i];
        const auto codigo = entero(valor(f, "codigo"));
        if (!codigo || *codigo < INT_MIN || *codigo > INT_MAX) {
            rechazar(c, "Incidencias", i, QStringLiteral("codigo no es un número entero"));
            continue;
        }
        const QVariant descripcion = esNulo(f, "descripcion") ? QVariant() : QVariant(valor(f, "descripcion"));
        QString e;
        switch (GrabarIncidencia(cc, int(*codigo), descripcion, &e)) {
        case ResultadoGrabacion::Insertado:
            ++c.copiadas;
            break;
        case ResultadoGrabacion::Duplicado:
            ++c.omitidas;
            break;
        case ResultadoGrabacion::ErrorBaseDatos:
        case ResultadoGrabacion::Rechazado:
        case ResultadoGrabacion::Apartado:
            rechazar(c, "Incidencias", i, e);
            break;
        }
    }
}

void copiarMarcajes(const CadenaConexion &cc, const QVector<FilaMdb> &filas, Cuenta &c)
{
    QVector<Marcaje> marcajes;
    for (qsizetype i = 0; i < filas.size(); ++i) {
        const FilaMdb &f = filas[i];
        Marcaje m;
        QString e;
        m.fechaHora = QDateTime::fromString(valor(f, "fechahora").trimmed(), u"yyyy-MM-dd HH:mm:ss");
        const auto terminal = entero(valor(f, "numero_terminal"));
        if (!m.fechaHora.isValid())
            e = QStringLiteral("fechahora no es una fecha y hora (\"%1\")").arg(valor(f, "fechahora"));
        else if (!terminal || *terminal < INT_MIN || *terminal > INT_MAX)
            e = QStringLiteral("numero_terminal no es un número entero");
        if (!e.isEmpty()) {
            rechazar(c, "marcajes", i, e);
            continue;
        }
        m.numeroTerminal = int(*terminal);
        m.codigoIncidencia = columnaEntera(f, "codigo_incidencia", e);
        m.entradaSalida = columnaEntera(f, "entrada_salida", e);
        m.tarjeta = columnaEntera(f, "tarjeta", e);
        m.subcodigo = columnaEntera(f, "subcodigo", e);
        m.tipo = columnaEntera(f, "tipo", e);
        const QString habilitado = valor(f, "habilitado").trimmed().toLower();
        if (esNulo(f, "habilitado"))
            m.habilitado = QVariant();
        else if (habilitado == u"true")
            m.habilitado = true;
        else if (habilitado == u"false")
            m.habilitado = false;
        else if (const auto n = entero(habilitado))
            m.habilitado = *n != 0;
        else
            e = QStringLiteral("habilitado no es un valor lógico (\"%1\")").arg(habilitado);
        if (!e.isEmpty()) {
            rechazar(c, "marcajes", i, e);
            continue;
        }
        marcajes << m;
    }
    const ResumenGrabacion r = GrabarMarcajes(cc, marcajes);
    c.copiadas += r.insertados;
    c.omitidas += r.duplicados;
    if (!r.error.isEmpty()) {
        c.fallidas += int(marcajes.size()) - r.insertados - r.duplicados;
        errores << "marcajes: " << r.error << Qt::endl;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        errores << "Uso: kalverostin-importar <archivo.mdb> <destino>\n"
                   "  destino: un archivo SQLite (se crea si no existe) o postgresql://usuario:clave@servidor:puerto/base"
                << Qt::endl;
        return 2;
    }
    const QString origen = args[1];
    const CadenaConexion cc{args[2], QString()};
    if (!QFileInfo(origen).isFile() || !QFileInfo(origen).isReadable()) {
        errores << "No se puede leer el archivo " << origen << ": no existe o no se puede abrir." << Qt::endl;
        return 1;
    }

    // Everything is read before the destination is touched.
    const QStringList tablas{"terminales_1", "Incidencias", "marcajes"};
    QVector<QVector<FilaMdb>> datos;
    for (const QString &tabla : tablas) {
        QString e;
        auto filas = leerTablaMdb(origen, tabla, e);
        if (!filas) {
            errores << e << Qt::endl;
            return 1;
        }
        datos << *filas;
    }

    if (QString e = PrepararBaseDatos(cc); !e.isEmpty()) {
        errores << "No se puede preparar la base de datos de destino " << RutaParaMostrar(cc.RutaBaseDatos) << ": " << e
                << Qt::endl;
        return 1;
    }
    Cuenta terminales, incidencias, marcajes;
    if (!copiarTerminales(cc, datos[0], terminales))
        return 1;
    copiarIncidencias(cc, datos[1], incidencias);
    copiarMarcajes(cc, datos[2], marcajes);

    salida << "Copiado de " << origen << " a " << RutaParaMostrar(cc.RutaBaseDatos) << ":" << Qt::endl;
    informar(tablas[0], terminales);
    informar(tablas[1], incidencias);
    informar(tablas[2], marcajes);
    return terminales.fallidas + incidencias.fallidas + marcajes.fallidas == 0 ? 0 : 1;
}

#pragma once
// "Szenzor kalibrálása" without widgets: one sensor's calibration parameters read from
// and written into its parameter memory through the running link, the live value every
// 500 ms, the suggested parameter, the restart with its countdown. While the model lives
// the sensor's interface polls every 800 ms and only this sensor counts as in use; both
// are given back when it closes or is destroyed, whatever happened meanwhile.

#include "link/link_ref.h"
#include "link/vbt_types.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <vector>

namespace cvx {

class ProbeLists;
class TProbe;
class TimeService;
class Timer;

// Parameter address of the 2-byte calibration parameter of a measure type: 10 temperature,
// 12 humidity, 8 pressure, 14 air speed; 255 (no such parameter) for every other type.
int CalibrationParamAddress(int measureType);
// "CSYRE" for the two bytes of that parameter.
QByteArray CalibrationReadCommand(int measureType);
// "CSYWE" writing raw into that parameter, low byte first.
QByteArray CalibrationWriteCommand(int measureType, qint64 raw);
// The signed 16-bit parameter of an "ASYRE" answer (0 when it carries none).
qint64 CalibrationRawOfAnswer(const QByteArray& answer);
// raw / factor with the type's decimals, a blank and the unit: "-2,00 °C".
QString CalibrationValueText(qint64 raw, int measureType);
// A number as the window's fields take it (decimal comma or point); -40000 counts as no
// number.
bool CalibrationNumber(const QString& text, double* value);
// The raw parameter of a value: value x factor truncated toward zero. A product that
// only misses a whole number by binary noise (0.29 x 100) is that whole number. False
// when the result does not fit the signed 16-bit parameter.
bool CalibrationRawOf(double value, int measureType, qint64* raw);
// reference - (live - current parameter), rounded to the type's decimals, a half to the
// even neighbour; a current raw of 20000 counts as 0.
double CalibrationSuggestion(double reference, double live, qint64 currentRaw, int measureType);

class CalibrationModel : public QObject {
    Q_OBJECT
public:
    static constexpr int CalibrationPollInterval = 800;
    static constexpr int ShowValuesInterval = 500;
    static constexpr int RestarterInterval = 1000;
    static constexpr int WriteWaitTime = 800;

    // Remembers the interface's polling interval and every sensor's IsUsed, then sets
    // 800 ms and IsUsed for this sensor alone. The first measure type is selected.
    CalibrationModel(TimeService& time, ProbeLists& lists, TProbe& sensor, QObject* parent = nullptr);
    // Closes (see Close).
    ~CalibrationModel() override;

    // The window is shown: parameter 1 (the restart time) and the selected type's
    // parameter are read; the live value runs. Throws what submitting a request throws
    // (a sensor without a link); the owner then destroys the model, which restores.
    void Show();
    // Withdraws this window's waiting requests from every interface's link, stops the
    // timers and gives back the polling interval and the in-use flags. Runs once.
    void Close();
    bool Closed() const { return closed_; }

    TProbe& Sensor() const { return sensor_; }
    // The 20 entries of the measure-type choice; entry k is measure type k + 1.
    static QStringList MeasureTypeChoices();
    int MeasureType() const { return measureType_; } // 0: none selected
    // Selecting a type (1..20) reads its parameter; 0 selects none.
    void SelectMeasureType(int measureType);

    QString MeasuredText() const { return measured_; }
    QString ParameterText() const { return parameter_; }
    QString ReferenceText() const { return reference_; }
    void SetReferenceText(const QString& text);
    QString NewParameterText() const { return newParameter_; }
    void SetNewParameterText(const QString& text);
    // "Javaslat kérése": exactly while the reference value is a number.
    bool SuggestEnabled() const;
    // False while a restart is being waited for.
    bool ControlsVisible() const { return controlsVisible_; }
    // The restart countdown shown on the panel; empty otherwise.
    QString PanelText() const { return panelText_; }
    int Countdown() const { return countdown_; }
    int RestartSeconds() const { return restartSeconds_; }

    // "Javaslat kérése", "Új érték beállítása", "Szenzor újraindítása".
    void Suggest();
    void Write();
    void Restart();

    // What was remembered when the model was made (for the restore).
    int RememberedPollInterval() const { return savedPollInterval_; }

Q_SIGNALS:
    // A text, the enablement or the visibility of the controls changed.
    void changed();

private:
    void readParameter(int measureType);
    void showLiveValue();
    void restarterTick();
    void onRead(const QByteArray& answer, quint16 code, int tag);
    void onWritten(const QByteArray& answer, quint16 code, int tag);
    void onError(const QByteArray& answer, quint16 code, int tag);
    TOnIncoming_tagged readHandler();
    TOnIncoming_tagged writtenHandler();
    TOnIncoming_tagged errorHandler();
    TVBTComms* sensorLink() const;
    void setParameterText(const QString& text);

    TimeService& time_;
    ProbeLists& lists_;
    TProbe& sensor_;
    std::shared_ptr<bool> alive_;
    std::unique_ptr<Timer> showValues_;
    std::unique_ptr<Timer> restarter_;

    TLinkRef pollLink_;           // the interface's link whose interval was changed
    int savedPollInterval_ = 0;
    struct SavedUse {
        TProbe* sensor;
        bool used;
    };
    std::vector<SavedUse> savedUse_;
    bool closed_ = false;

    int measureType_ = 1;
    int restartSeconds_ = 5;
    int countdown_ = 0;
    bool controlsVisible_ = true;
    QString measured_;
    QString parameter_;
    QString reference_;
    QString newParameter_;
    QString panelText_;
};

} // namespace cvx

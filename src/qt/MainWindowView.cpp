/*
 * Builds the main window as a fixed-size dialog of Qt widgets, each mirroring one control model of
 * the TfrmMain form and sending the operator's clicks, edits and choices back to it. Every Bind
 * method creates a widget, or takes one, and records the model in bound_. It then installs a
 * change listener that places the widget and copies the model's caption, text, selection or
 * progress into it, and runs that listener once so the widget starts in step with the model. Input
 * that runs form behaviour (button clicks, radio choices, closing) goes through
 * form_.loop().Guard. The destructor clears every listener installed here, because those lambdas
 * capture this view and its widgets.
 */
#include "qt/MainWindowView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

#include "qt/QtText.h"

namespace nimbrel::qt {

namespace {

// The window's icon: a scanner's slot with an arrow into it, drawn here so
// that the program carries no image file for it.
QIcon MakeWindowIcon() {
  QIcon icon;
  // One pixmap per common icon size, so QIcon can hand out a drawn image at each of these sizes
  // instead of scaling one.
  for (const int size : {16, 32, 48}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The shapes are laid out on a 16-unit grid and s scales them; at 48 px s is 3, so the body
    // rectangle (1, 7, 14, 8) becomes (3, 21, 42, 24).
    const qreal s = size / 16.0;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1F, 0x5F, 0x9F));
    p.drawRoundedRect(QRectF(1 * s, 7 * s, 14 * s, 8 * s), 2 * s, 2 * s);
    p.setBrush(QColor(0xF0, 0xF0, 0xF0));
    // The light bar inside the dark body is the slot; it starts at y 9, below the arrow's tip at y
    // 8.5.
    p.drawRect(QRectF(3 * s, 9 * s, 10 * s, 1.5 * s));
    p.setBrush(QColor(0x2E, 0x9E, 0x4E));
    QPainterPath arrow;
    // The path runs from the tip down in the body, out to the arrow head's corners at x 4 and 12
    // on y 4, then around the shaft between x 6.5 and 9.5 up to y 0.5.
    arrow.moveTo(8 * s, 8.5 * s);
    arrow.lineTo(4 * s, 4 * s);
    arrow.lineTo(6.5 * s, 4 * s);
    arrow.lineTo(6.5 * s, 0.5 * s);
    arrow.lineTo(9.5 * s, 0.5 * s);
    arrow.lineTo(9.5 * s, 4 * s);
    arrow.lineTo(12 * s, 4 * s);
    arrow.closeSubpath();
    p.drawPath(arrow);
    // The painter is ended before the pixmap is added, so the icon gets the finished drawing.
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

// Widgets are created in the order bound here; each Bind call places its widget from its model's
// bounds, so this order sets creation and stacking order, not position.
MainWindowView::MainWindowView(app::TfrmMain& form) : form_(form) {
  setObjectName(QStringLiteral("frmMain"));
  // A dialog frame with minimize and close buttons but no maximize button; with the setFixedSize
  // in Sync, the operator cannot resize the window.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  QFont font(QStringLiteral("Tahoma"));
  font.setPointSize(8);
  setFont(font);
  setWindowIcon(MakeWindowIcon());

  // BindControl takes an existing widget, unlike the other Bind methods, which create their own;
  // so plain labels, group boxes and check boxes are made here first.
  auto* label = new QLabel(this);
  label->setObjectName(QStringLiteral("Label1"));
  BindControl(form_.Label1, label);
  BindMemo(form_.Memo);
  BindRadioGroup(form_.rgMode, this);
  BindButton(form_.Connect, this);
  BindButton(form_.btnBackup, this);
  BindButton(form_.btnPatch, this);
  BindButton(form_.btnAutoUpload, this);
  BindRadioGroup(form_.rgFPGA, this);
  BindRadioGroup(form_.rgSolution, this);
  BindButton(form_.btnUpload, this);
  BindRadioGroup(form_.rgConnection, this);
  BindEdit(form_.editAddress, this);
  BindRadioGroup(form_.rgLCD, this);
  BindRadioGroup(form_.rgDoor, this);
  BindRadioGroup(form_.rgMotor, this);
  BindRadioGroup(form_.rgOptic, this);
  BindRadioGroup(form_.rgEtc, this);

  // The options from rgLOT to rgPowerBoard are children of this group box rather than of the
  // window, so they are shown inside it and clipped by it.
  auto* group = new QGroupBox(this);
  group->setObjectName(QStringLiteral("GroupBox1"));
  BindControl(form_.GroupBox1, group);
  BindRadioGroup(form_.rgLOT, group);
  BindRadioGroup(form_.rgStepMotor, group);
  BindRadioGroup(form_.rgMainBoard, group);
  BindRadioGroup(form_.rgROHSLCD, group);
  BindRadioGroup(form_.rgFTheta, group);
  BindRadioGroup(form_.rgAGDoor, group);
  BindRadioGroup(form_.rgPowerBoard, group);

  BindEdit(form_.edittsCode, this);
  BindButton(form_.btnTestTSCode, this);
  BindButton(form_.btnMaketsCode, this);

  // The check box is bound through BindControl for its caption and check state; the connection
  // below writes the operator's toggle back to the model, and BindControl's QSignalBlocker keeps a
  // model-driven setChecked from coming back through it.
  auto* check = new QCheckBox(this);
  check->setObjectName(QStringLiteral("chkMustUpdate"));
  BindControl(form_.chkMustUpdate, check);
  QObject::connect(check, &QCheckBox::toggled, this, [this](bool on) { form_.chkMustUpdate.SetChecked(on); });
  BindProgressBar(form_.pbUpload);
  // Under the log: the whole update, its status line and the versions.
  BindProgressBar(form_.pbUpdate);
  BindStatusLine(form_.lblStatus);
  BindControl(form_.lblVersions, new QLabel(this));

  // From here on, a change to the form itself runs Sync, which keeps the title, the fixed size and
  // the hiding in step with the model.
  form_.SetChangeListener([this] { Sync(); });
  Sync();
  // The window is centred on its screen's available area using the form's outer width and height;
  // with no screen the window keeps Qt's position.
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(form_.Width() / 2, form_.Height() / 2));
  }
}

// The models' listeners capture this view and raw widget pointers; they are cleared here so that a
// later change to a model does not call into the destroyed view.
MainWindowView::~MainWindowView() {
  form_.SetChangeListener(nullptr);
  for (ui::TControl* c : bound_) c->SetChangeListener(nullptr);
}

// Sync only hides the window; showing it is not done here. The fixed size is the form's client
// size, so the window's inside matches the form's client area.
void MainWindowView::Sync() {
  setWindowTitle(FromLocal8(form_.Caption()));
  setFixedSize(form_.ClientWidth(), form_.ClientHeight());
  if (!form_.Visible()) hide();
}

// The close runs under the form loop's guard; afterwards the event is accepted only when the form
// reports itself closed, so a close the form refuses or puts off leaves the window open.
void MainWindowView::closeEvent(QCloseEvent* event) {
  form_.loop().Guard([this] { form_.Close(); });
  // In the middle of an upload the close waits for its sends; the window
  // stays until then.
  if (form_.Closed()) {
    event->accept();
  } else {
    event->ignore();
  }
}

// Only labels, group boxes and check boxes get their caption; any other widget type is just
// placed. The check state is copied only when the model really is a TCheckBox.
void MainWindowView::BindControl(ui::TControl& model, QWidget* widget) {
  widget->setObjectName(QString::fromStdString(model.Name()));
  bound_.push_back(&model);
  auto sync = [&model, widget] {
    Place(widget, model);
    if (auto* label = qobject_cast<QLabel*>(widget)) label->setText(FromLocal8(model.Caption()));
    if (auto* group = qobject_cast<QGroupBox*>(widget)) group->setTitle(FromLocal8(model.Caption()));
    if (auto* check = qobject_cast<QCheckBox*>(widget)) {
      check->setText(FromLocal8(model.Caption()));
      if (auto* box = dynamic_cast<ui::TCheckBox*>(&model)) {
        // Blocking the check box's signals keeps this model-to-widget copy from firing toggled and
        // writing the same value back into the model.
        const QSignalBlocker block(check);
        check->setChecked(box->Checked());
      }
    }
  };
  model.SetChangeListener(sync);
  sync();
}

// A line that may be longer than its place: cut with an ellipsis, the whole
// text in its tool tip.
void MainWindowView::BindStatusLine(ui::TControl& model) {
  // The text is cut to the label's width as set by Place in the same sync, and is cut again on
  // each model change, not when the label is resized.
  auto* label = new QLabel(this);
  bound_.push_back(&model);
  label->setObjectName(QString::fromStdString(model.Name()));
  auto sync = [&model, label] {
    Place(label, model);
    const QString text = FromLocal8(model.Caption());
    label->setToolTip(text);
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, label->width()));
  };
  model.SetChangeListener(sync);
  sync();
}

void MainWindowView::BindButton(ui::TButton& model, QWidget* parent) {
  auto* button = new QPushButton(parent);
  bound_.push_back(&model);
  button->setObjectName(QString::fromStdString(model.Name()));
  auto sync = [&model, button] {
    Place(button, model);
    button->setText(FromLocal8(model.Caption()));
  };
  model.SetChangeListener(sync);
  sync();
  // A click calls the model's Click inside the form loop's guard, the same path the window's close
  // takes.
  QObject::connect(button, &QPushButton::clicked, this, [this, &model] { form_.loop().Guard([&model] { model.Click(); }); });
}

void MainWindowView::BindEdit(ui::TEdit& model, QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  bound_.push_back(&model);
  edit->setObjectName(QString::fromStdString(model.Name()));
  auto sync = [&model, edit] {
    Place(edit, model);
    const QString text = FromLocal8(model.Text());
    // The text is set only when it differs, so a model change that echoes the operator's own
    // typing does not reset the cursor.
    if (edit->text() != text) edit->setText(text);
  };
  model.SetChangeListener(sync);
  sync();
  // textEdited fires only for the operator's edits, not for the setText in sync, so model updates
  // are not written back into the model.
  QObject::connect(edit, &QLineEdit::textEdited, this,
                   [&model](const QString& text) { model.SetText(text.toLocal8Bit().toStdString()); });
}

void MainWindowView::BindMemo(ui::TMemo& model) {
  // The log view is read-only and shows only what the model holds.
  memo_ = new QPlainTextEdit(this);
  bound_.push_back(&model);
  memo_->setObjectName(QStringLiteral("Memo"));
  memo_->setReadOnly(true);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto sync = [this, &model] {
    Place(memo_, model);
    const auto& lines = model.Lines();
    for (; memoShown_ < lines.size(); ++memoShown_) memo_->appendPlainText(FromLocal8(lines[memoShown_]));
  };
  model.SetChangeListener(sync);
  sync();
}

void MainWindowView::BindProgressBar(ui::TProgressBar& model) {
  auto* bar = new QProgressBar(this);
  bound_.push_back(&model);
  bar->setObjectName(QString::fromStdString(model.Name()));
  bar->setRange(0, 1000);  // per mille: a whole of 45 MB does not fit the bar's int range in bytes
  bar->setTextVisible(true);
  bar->setAlignment(Qt::AlignCenter);
  QFont small = bar->font();
  small.setPixelSize(9);  // "stage 2 of 5: GUI resources" fits the button column at this size
  bar->setFont(small);
  auto sync = [&model, bar] {
    Place(bar, model);
    // The bar shows Position as a share of Max in thousandths: 22,500,000 of 45,000,000 gives 500,
    // half the bar. A Max of 0 or less shows 0 instead of dividing by zero.
    const int permille = model.Max() > 0 ? static_cast<int>(model.Position() * 1000 / model.Max()) : 0;
    bar->setValue(permille);
    // The bar's text is the model's own text, not a percentage Qt computes.
    bar->setFormat(FromLocal8(model.Text()));
    bar->setToolTip(FromLocal8(model.Text()));
  };
  model.SetChangeListener(sync);
  sync();
}

void MainWindowView::BindRadioGroup(ui::TRadioGroup& model, QWidget* parent) {
  auto* box = new QGroupBox(parent);
  bound_.push_back(&model);
  box->setObjectName(QString::fromStdString(model.Name()));
  auto* layout = new QGridLayout(box);
  auto* buttons = new QButtonGroup(box);
  buttons->setExclusive(false);  // the model owns the selection, also "none"
  const int count = static_cast<int>(model.Items().size());
  // A column count of 0 or less is taken as 1.
  const int columns = model.Columns() > 0 ? model.Columns() : 1;
  // Three columns of items such as "ws 10mm(~AG)" beside "SAEHAN" need the
  // side margins' room: each column then gets its whole text.
  const int side = columns >= 3 ? 2 : 6;
  layout->setContentsMargins(side, 2, side, 2);
  layout->setSpacing(0);
  // Items are laid out down the columns, perColumn being count over columns rounded up: 7 items in
  // 3 columns give 3 per column, so item 4 sits at row 1, column 1 and item 6 at row 0, column 2.
  const int perColumn = (count + columns - 1) / columns;
  for (int i = 0; i < count; ++i) {
    auto* radio = new QRadioButton(FromLocal8(model.Items()[static_cast<std::size_t>(i)]), box);
    radio->setObjectName(QStringLiteral("%1_%2").arg(QString::fromStdString(model.Name())).arg(i));
    // With auto-exclusion off, Qt does not force exactly one checked button; sync checks only the
    // button whose id equals ItemIndex, so an index of -1 leaves all of them unchecked.
    radio->setAutoExclusive(false);
    layout->addWidget(radio, i % perColumn, i / perColumn);
    buttons->addButton(radio, i);
  }
  auto sync = [&model, box, buttons] {
    Place(box, model);
    box->setTitle(FromLocal8(model.Caption()));
    for (QAbstractButton* b : buttons->buttons()) {
      const QSignalBlocker block(b);
      // Signals are blocked so that setting the check state here is not taken as the operator's
      // click.
      b->setChecked(buttons->id(b) == model.ItemIndex());
    }
  };
  model.SetChangeListener(sync);
  sync();
  // After the model takes the index under the guard, sync runs again so the buttons show exactly
  // the model's index; a click on the already checked button, which a non-exclusive button would
  // uncheck, is checked again this way.
  QObject::connect(buttons, &QButtonGroup::idClicked, this, [this, &model, sync](int id) {
    form_.loop().Guard([&model, id] { model.SetItemIndex(id); });
    sync();
  });
}

}  // namespace nimbrel::qt

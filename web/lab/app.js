"use strict";
(() => {
  const $ = (id) => document.getElementById(id);

  // ---- Before/after viewer ----

  // Above this many pixels a picture no longer fits the browser's cache of
  // decoded pictures, and each frame that shows it decodes all of it again:
  // a zoom step on a 384 MP result took ten seconds. Such a picture is decoded
  // once, into bitmaps of halving sizes, and its view's canvas draws only the
  // region in sight, from the smallest bitmap that has a pixel for every
  // screen pixel there. Its image stays, unseen, for its sizes and its URL.
  const largePicture = 24e6;

  const views = [
    { el: $("v1"), im: $("before"), z: 1, x: 0, y: 0, drag: null },
    { el: $("v2"), im: $("after"), z: 1, x: 0, y: 0, drag: null },
  ];
  for (const v of views) {
    v.canvas = v.el.querySelector("canvas");
    // Drawn by the processor, where the bitmaps are, so that none of them has
    // to go to a graphics card: the largest is beyond a texture's size.
    v.pen = v.canvas.getContext("2d", { willReadFrequently: true });
    v.blob = null; // the picture shown, as given to `setPicture`
    v.levels = []; // its bitmaps, largest first, once decoded
    v.frame = 0; // the pending animation frame that paints the canvas
  }
  let selected = 0;

  const isEmpty = (v) => !v.im.naturalWidth;
  const other = (v) => views[1 - views.indexOf(v)];

  function draw(v) {
    // Translate first so that the offset is in screen pixels, not scaled ones.
    v.im.style.transform = `translate(${v.x}px, ${v.y}px) scale(${v.z})`;
    // Magnified, smoothing would blur the very detail the two views are compared on.
    v.im.classList.toggle("crisp", v.z > 2);
    if (v.levels.length && !v.frame) {
      v.frame = requestAnimationFrame(() => {
        v.frame = 0;
        paint(v);
      });
    }
    const scale = Math.round(v.z * 100) + "%";
    v.el.setAttribute("aria-description", "Масштаб " + scale);
    if (v === views[selected]) $("zoom").textContent = scale;
  }

  // Draws on v's canvas what its image would show with the same transform.
  function paint(v) {
    const ratio = window.devicePixelRatio;
    const w = v.el.clientWidth, h = v.el.clientHeight;
    const canvas = v.canvas, pen = v.pen;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    pen.setTransform(ratio, 0, 0, ratio, 0, 0);
    pen.clearRect(0, 0, w, h);
    const pw = v.im.naturalWidth, ph = v.im.naturalHeight;
    let level = v.levels[0];
    for (const smaller of v.levels) {
      if (smaller.width / pw < v.z * ratio) break;
      level = smaller;
    }
    const sx = level.width / pw, sy = level.height / ph;
    // The region in sight, in the level's whole pixels.
    const left = Math.max(0, Math.floor((-v.x / v.z) * sx));
    const top = Math.max(0, Math.floor((-v.y / v.z) * sy));
    const right = Math.min(level.width, Math.ceil(((w - v.x) / v.z) * sx));
    const bottom = Math.min(level.height, Math.ceil(((h - v.y) / v.z) * sy));
    if (right <= left || bottom <= top) return;
    pen.imageSmoothingEnabled = v.z <= 2;
    pen.drawImage(level, left, top, right - left, bottom - top,
      v.x + (left / sx) * v.z, v.y + (top / sy) * v.z,
      ((right - left) / sx) * v.z, ((bottom - top) / sy) * v.z);
  }

  // Shows a picture (a blob and its object URL) in view v, or none. The image
  // is kept out of sight until its load tells how large the picture is.
  function setPicture(v, blob, url) {
    for (const level of v.levels) level.close();
    v.levels = [];
    v.blob = blob;
    v.canvas.hidden = true;
    v.el.classList.remove("large");
    if (!blob) {
      v.im.removeAttribute("src");
      v.el.removeAttribute("aria-busy");
      v.el.removeAttribute("aria-description");
      return;
    }
    v.el.setAttribute("aria-busy", "true");
    v.im.src = url;
  }

  // Decodes v's large picture into its bitmaps, then paints it. Should the
  // decoding fail (for want of memory), the image itself shows the picture.
  async function decodeLevels(v) {
    const blob = v.blob;
    v.el.classList.add("large");
    const levels = [];
    try {
      levels.push(await createImageBitmap(blob, { imageOrientation: "from-image" }));
      for (let last = levels[0]; Math.max(last.width, last.height) > 256; last = levels.at(-1)) {
        const half = await createImageBitmap(last, {
          resizeWidth: Math.ceil(last.width / 2),
          resizeHeight: Math.ceil(last.height / 2),
        });
        // A browser that ignores the sizes would copy the picture without end.
        if (half.width >= last.width) {
          half.close();
          break;
        }
        levels.push(half);
      }
    } catch {
      for (const level of levels) level.close();
      if (v.blob === blob) v.el.classList.remove("large");
      levels.length = 0;
    }
    if (v.blob !== blob) {
      // Replaced meanwhile.
      for (const level of levels) level.close();
      return;
    }
    v.levels = levels;
    v.canvas.hidden = !levels.length;
    v.el.removeAttribute("aria-busy");
    if (levels.length) draw(v);
  }

  function fit(v) {
    if (isEmpty(v)) return;
    const w = v.el.clientWidth, h = v.el.clientHeight;
    const pw = v.im.naturalWidth, ph = v.im.naturalHeight;
    v.z = Math.min(w / pw, h / ph);
    v.x = (w - pw * v.z) / 2;
    v.y = (h - ph * v.z) / 2;
    draw(v);
  }

  // Shows in the other view the region that v shows, at the same on-screen width.
  function mirror(v) {
    if (!$("sync").checked) return;
    const o = other(v);
    if (isEmpty(v) || isEmpty(o)) return;
    const cx = (v.el.clientWidth / 2 - v.x) / (v.z * v.im.naturalWidth);
    const cy = (v.el.clientHeight / 2 - v.y) / (v.z * v.im.naturalHeight);
    o.z = (v.z * v.im.naturalWidth) / o.im.naturalWidth;
    o.x = o.el.clientWidth / 2 - cx * o.im.naturalWidth * o.z;
    o.y = o.el.clientHeight / 2 - cy * o.im.naturalHeight * o.z;
    draw(o);
  }

  // Scales v by k about (px, py) in view coordinates, keeping the picture point there.
  function zoom(v, k, px = v.el.clientWidth / 2, py = v.el.clientHeight / 2) {
    if (isEmpty(v)) return;
    // Fitting may leave a tiny or a huge picture outside the steps' range; a step
    // then goes towards the range, never against its own direction.
    let z = Math.min(12, Math.max(0.005, k * v.z));
    if (k >= 1) z = Math.max(z, v.z);
    if (k <= 1) z = Math.min(z, v.z);
    v.x = px - ((px - v.x) * z) / v.z;
    v.y = py - ((py - v.y) * z) / v.z;
    v.z = z;
    draw(v);
    mirror(v);
  }

  views.forEach((v, i) => {
    v.el.addEventListener(
      "wheel",
      (e) => {
        e.preventDefault();
        selected = i;
        const box = v.el.getBoundingClientRect();
        zoom(v, Math.exp(-0.0015 * e.deltaY), e.clientX - box.left, e.clientY - box.top);
      },
      { passive: false },
    );
    v.el.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      selected = i;
      v.drag = { x: e.clientX - v.x, y: e.clientY - v.y };
      v.el.setPointerCapture(e.pointerId);
    });
    v.el.addEventListener("pointermove", (e) => {
      if (!v.drag) return;
      v.x = e.clientX - v.drag.x;
      v.y = e.clientY - v.drag.y;
      draw(v);
      mirror(v);
    });
    const endDrag = () => {
      v.drag = null;
    };
    v.el.addEventListener("pointerup", endDrag);
    v.el.addEventListener("pointercancel", endDrag);
    v.el.addEventListener("dblclick", () => {
      fit(v);
      mirror(v);
    });
    // The keyboard's way through a view: focus selects it, as a press does;
    // + (or =, the same key unshifted) and - zoom about the centre, 0 fits, and
    // the arrows move the region in sight by a tenth of the view, towards the
    // side they point to.
    v.el.addEventListener("focus", () => {
      selected = i;
    });
    v.el.addEventListener("keydown", (e) => {
      if (e.altKey || e.ctrlKey || e.metaKey || isEmpty(v)) return;
      selected = i;
      const pan = { ArrowLeft: [1, 0], ArrowRight: [-1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] }[e.key];
      if (pan) {
        v.x += (pan[0] * v.el.clientWidth) / 10;
        v.y += (pan[1] * v.el.clientHeight) / 10;
        draw(v);
        mirror(v);
      } else if (e.key === "+" || e.key === "=") {
        zoom(v, 1.25);
      } else if (e.key === "-") {
        zoom(v, 0.8);
      } else if (e.key === "0") {
        fit(v);
        mirror(v);
      } else {
        return;
      }
      e.preventDefault();
    });
    v.im.addEventListener("load", () => {
      $(i === 0 ? "dim1" : "dim2").textContent = v.im.naturalWidth + " × " + v.im.naturalHeight;
      fit(v);
      if (i === 1) mirror(views[0]);
      if (v.im.naturalWidth * v.im.naturalHeight > largePicture) decodeLevels(v);
      else v.el.removeAttribute("aria-busy");
    });
    v.im.addEventListener("error", () => v.el.removeAttribute("aria-busy"));
  });

  const fitBoth = () => {
    fit(views[0]);
    fit(views[1]);
  };
  $("fit").addEventListener("click", fitBoth);
  $("actual").addEventListener("click", () => zoom(views[selected], 1 / views[selected].z));
  $("plus").addEventListener("click", () => zoom(views[selected], 1.25));
  $("minus").addEventListener("click", () => zoom(views[selected], 0.8));
  $("sync").addEventListener("change", () => mirror(views[selected]));
  window.addEventListener("resize", fitBoth);

  // ---- Job runner, probe client, file chooser, mode ----

  const fileInput = $("file"), run = $("run"), cancel = $("cancel"), probe = $("probe");
  const save = $("save"), bar = $("bar"), health = $("health"), gpu = $("gpu");
  const track = bar.parentElement, live = $("live");

  let running = false;
  let probeBusy = false;
  let controller = null;
  let pollTimer = null;
  let a = null; // object URL of the chosen photo
  let b = null; // object URL of the latest result
  let lastStage = "";
  let stageStart = 0;
  // What the live region last said of the job: the stage, and the tenth of it.
  let heardStage = "";
  let heardTenth = -1;

  const text = (id, t) => {
    $(id).textContent = t;
  };
  const fmt = (s) => Math.floor(s / 60) + " мин " + Math.floor(s % 60) + " с";
  const megabytes = (bytes) => (bytes / 1048576).toFixed(2);

  // One polite announcement; what is set in the same task replaces it.
  const say = (t) => {
    live.textContent = t;
  };

  // The track's value for assistive technology: a whole percentage, or none
  // while no figure is known.
  function setProgress(p) {
    if (p < 0) track.removeAttribute("aria-valuenow");
    else track.setAttribute("aria-valuenow", String(Math.round(p)));
  }

  function setHealth(t, warn) {
    health.textContent = t;
    if (warn) health.className = "warn";
    else health.removeAttribute("class");
  }

  function render(s) {
    if (!running) return;
    if (s.stage !== lastStage) {
      lastStage = s.stage;
      stageStart = s.elapsed;
    }
    const p = s.progress;
    const percent = p < 0 ? "В процессе" : Math.round(p) + "% этапа";
    // Heard: a new stage, and each tenth of a stage reached; not every poll.
    const heard = [];
    const tenth = p < 0 ? -1 : Math.floor(Math.round(p) / 10);
    if (s.stage !== heardStage) {
      heardStage = s.stage;
      heardTenth = tenth;
      heard.push(p < 0 ? s.stage : s.stage + ", " + percent);
    } else if (tenth > heardTenth) {
      heardTenth = tenth;
      heard.push(percent);
    }
    text("stage", s.stage);
    text("percent", percent);
    bar.classList.toggle("indeterminate", p < 0);
    bar.style.width = p < 0 ? "" : p + "%";
    setProgress(p);
    text("elapsed", "Время: " + fmt(s.elapsed));
    text(
      "eta",
      p > 2 && p < 100
        ? "Осталось на этапе ≈ " + fmt(Math.max(0, ((s.elapsed - stageStart) * (100 - p)) / p))
        : "Осталось: —",
    );
    if (s.idle > 60) {
      const warning = "Нет новых сообщений " + fmt(s.idle) + " (не обязательно зависание)";
      if (!health.classList.contains("warn")) heard.push(warning);
      setHealth(warning, true);
    } else {
      setHealth("", false);
    }
    text("message", s.status);
    text("log", (s.logs || []).join("\n"));
    if (heard.length) say(heard.join(". "));
  }

  async function poll() {
    try {
      const answer = await fetch("/status", { cache: "no-store" });
      const s = await answer.json();
      // A poll answered after the job's own answer would hide its error text.
      if (s.busy && running) render(s);
    } catch {
      // A lost poll is harmless: the next tick asks again.
    }
  }

  function onMode() {
    for (const id of ["strength", "sharp", "clean", "deblur", "preset"]) $(id).disabled = true;
    for (const id of ["gpu", "tile", "probe"]) $(id).disabled = false;
    text("gpuinfo", "Авто не требует выбора номера.");
  }

  async function runJob() {
    const photo = fileInput.files[0];
    if (!photo || running || probeBusy) return;
    running = true;
    lastStage = "";
    run.disabled = true;
    fileInput.disabled = true;
    probe.disabled = true;
    cancel.disabled = false;
    save.hidden = true;
    // The keyboard stays where the job can be stopped.
    if (document.activeElement === run) cancel.focus();

    text("stage", "Загрузка");
    heardStage = "Загрузка";
    heardTenth = -1;
    say("Загрузка");
    bar.classList.add("indeterminate");
    bar.style.width = "";
    setProgress(-1);
    text("message", "Подготовка…");
    text("percent", "В процессе");
    text("log", "");
    text("elapsed", "Время: —");
    text("eta", "Осталось: —");
    setHealth("", false);

    controller = new AbortController();
    pollTimer = setInterval(poll, 500);
    try {
      const form = new FormData();
      form.append("photo", photo);
      for (const id of ["mode", "gpu", "tile", "strength", "sharp", "clean", "deblur"]) {
        form.append(id, $(id).value);
      }
      const answer = await fetch("/up", { method: "POST", body: form, signal: controller.signal });
      if (!answer.ok) throw new Error(await answer.text());
      // Read the whole result before giving up the previous one, so that a failed
      // read leaves the previous result and its URL intact.
      const result = await answer.blob();
      if (b) URL.revokeObjectURL(b);
      b = URL.createObjectURL(result);
      setPicture(views[1], result, b);
      save.href = b;
      save.hidden = false;
      text("stage", "Готово");
      text("percent", "100%");
      bar.style.width = "100%";
      setProgress(100);
      text(
        "message",
        "Результат: " + megabytes(result.size) + " МБ · исходник: " + megabytes(photo.size) + " МБ",
      );
    } catch (e) {
      if (e.name === "AbortError") {
        text("stage", "Отменено");
        text("message", "Запрошена отмена обработки.");
      } else {
        text("stage", "Ошибка");
        text("message", e.message);
      }
      text("percent", "—");
      bar.style.width = "0";
      setProgress(0);
    } finally {
      running = false;
      clearInterval(pollTimer);
      pollTimer = null;
      // Its first line: after it, an engine's failure carries the engine's last
      // lines, which are the log's, not news.
      say($("stage").textContent + ". " + $("message").textContent.split("\n")[0]);
      // A disabled button loses the keyboard's focus; it goes on to what comes next.
      const stopping = document.activeElement === cancel;
      bar.classList.remove("indeterminate");
      cancel.disabled = true;
      run.disabled = false;
      fileInput.disabled = false;
      if (stopping) (save.hidden ? run : save).focus();
      onMode();
      setHealth("", false);
      text("eta", "Осталось: —");
    }
  }

  async function probeDevices() {
    probeBusy = true;
    const focused = document.activeElement === probe;
    probe.disabled = true;
    run.disabled = true;
    text("gpuinfo", "Проверка Vulkan (до 20 секунд)…");
    say($("gpuinfo").textContent);
    try {
      const answer = await fetch("/devices");
      if (!answer.ok) throw new Error("Движок не найден");
      const devices = await answer.json();
      const options = [new Option("Авто · выбор движка", "auto")];
      for (const d of devices) options.push(new Option(d.name, d.id));
      gpu.replaceChildren(...options);
      gpu.selectedIndex = 0;
      text(
        "gpuinfo",
        devices.length > 0
          ? "Обнаружено устройств: " + devices.length
          : "Названия не получены. Используйте Авто или проверьте драйвер.",
      );
    } catch (e) {
      text("gpuinfo", e.message);
    } finally {
      probeBusy = false;
      probe.disabled = running;
      run.disabled = running || fileInput.files.length === 0;
      say($("gpuinfo").textContent);
      // Back on the button its disabling took the focus from, unless it moved on.
      if (focused && !probe.disabled && [document.body, null].includes(document.activeElement)) probe.focus();
    }
  }

  function onFileChosen() {
    if (a) URL.revokeObjectURL(a);
    if (b) URL.revokeObjectURL(b);
    a = b = null;
    setPicture(views[1], null);
    text("dim2", "");
    save.hidden = true;
    const photo = fileInput.files[0];
    run.disabled = !photo;
    if (!photo) return;
    a = URL.createObjectURL(photo);
    setPicture(views[0], photo, a);
    text("filename", photo.name);
    selected = 0;
  }

  // A photo dropped anywhere on the page is picked as the chooser would pick it.
  // Every drop is taken from the browser, which would otherwise leave the page
  // for the dropped file and lose the job and the result.
  const isPhoto = (f) => f.type === "image/png" || f.type === "image/jpeg";

  document.addEventListener("dragover", (e) => {
    e.preventDefault();
    const items = e.dataTransfer.items;
    const photo = items.length === 1 && items[0].kind === "file" && isPhoto(items[0]);
    e.dataTransfer.dropEffect = photo && !fileInput.disabled ? "copy" : "none";
  });
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    const files = e.dataTransfer.files;
    if (fileInput.disabled || files.length !== 1 || !isPhoto(files[0])) return;
    fileInput.files = files;
    onFileChosen();
  });

  fileInput.addEventListener("change", onFileChosen);
  $("mode").addEventListener("change", onMode);
  probe.addEventListener("click", probeDevices);
  run.addEventListener("click", runJob);
  cancel.addEventListener("click", () => {
    if (controller) controller.abort();
  });
  onMode();
})();

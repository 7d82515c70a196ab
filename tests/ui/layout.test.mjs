// Layout checks that catch real faults: page scrolling, wrapped build facts, notes that push the
// page instead of scrolling, and the narrow layout. Also writes the review screenshots.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  PAGE_URL,
  ensureArtifactsDir,
  installFakeBridge,
  launchBrowser,
  manifestFixture,
  routePageFiles,
  waitForLabel,
} from "./harness.mjs";

const ROOT = "/home/player/.local/share/BrackwenLauncher";
const STATUS = {
  ok: true,
  gameExists: true,
  updateAvailable: true,
  installedVersion: "0.4.76-alpha",
  latestVersion: "0.4.77-alpha",
  gamePath: `${ROOT}/versions/0.4.76-alpha`,
  installRoot: ROOT,
  launcherUpdateAvailable: true,
  latestLauncherVersion: "0.4.0",
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(viewport, { manifest = manifestFixture, status = STATUS } = {}) {
  const context = await browser.newContext({ viewport });
  await routePageFiles(context);
  const page = await context.newPage();
  await installFakeBridge(page, {
    launcher_manifest: { reply: manifest },
    launcher_status: { reply: status },
  });
  await page.goto(PAGE_URL);
  await waitForLabel(page, "Ready");
  // Let the background picture arrive before measuring or taking pictures.
  await page.waitForLoadState("load");
  return { page, context };
}

// Everything that must stay inside the window, and whether the document can scroll.
async function measure(page) {
  return page.evaluate(() => {
    const box = (selector) => {
      const rect = document.querySelector(selector).getBoundingClientRect();
      return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, width: rect.width, height: rect.height };
    };
    const scroller = document.scrollingElement;
    return {
      viewport: { width: innerWidth, height: innerHeight },
      scroll: { width: scroller.scrollWidth, height: scroller.scrollHeight, bodyWidth: document.body.scrollWidth, bodyHeight: document.body.scrollHeight },
      boxes: Object.fromEntries(
        [".top-bar", ".content-grid", ".feature-stage", ".feature-copy", ".build-strip", ".news-panel", ".action-bar", "#primaryAction", "#closeButton", "#scanButton", "#launcherUpdateButton"].map(
          (selector) => [selector, box(selector)],
        ),
      ),
    };
  });
}

function assertInside(measured) {
  const { viewport, scroll, boxes } = measured;
  assert.ok(scroll.width <= viewport.width && scroll.height <= viewport.height, `page scrolls: ${JSON.stringify(scroll)}`);
  assert.ok(scroll.bodyWidth <= viewport.width && scroll.bodyHeight <= viewport.height, `body scrolls: ${JSON.stringify(scroll)}`);
  for (const [selector, rect] of Object.entries(boxes)) {
    assert.ok(
      rect.left >= 0 && rect.top >= 0 && rect.right <= viewport.width + 0.5 && rect.bottom <= viewport.height + 0.5,
      `${selector} leaves the window: ${JSON.stringify(rect)}`,
    );
  }
}

describe("layout", () => {
  test("nothing scrolls or leaves the window at the minimum size 1024 x 650", async () => {
    const { page, context } = await openPage({ width: 1024, height: 650 });
    const measured = await measure(page);
    assertInside(measured);
    const { boxes } = measured;
    assert.ok(boxes[".feature-stage"].width >= 470, `feature stage ${boxes[".feature-stage"].width}`);
    assert.ok(boxes[".news-panel"].width >= 330, `news panel ${boxes[".news-panel"].width}`);
    assert.ok(boxes[".feature-stage"].right <= boxes[".news-panel"].left);
    // The build strip and the action bar are not squeezed out by the text above them.
    assert.equal(boxes[".action-bar"].height, 118);
    assert.equal(boxes[".top-bar"].height, 74);
    assert.ok(boxes[".build-strip"].bottom <= boxes[".action-bar"].top);
    // Wheel or keyboard scrolling must not move the page either.
    await page.mouse.move(300, 300);
    await page.mouse.wheel(0, 600);
    await page.keyboard.press("End");
    assert.deepEqual(await page.evaluate(() => [scrollX, scrollY]), [0, 0]);
    await context.close();
  });

  test("a long game path stays on one line and ends in an ellipsis", async () => {
    const longPath = `${ROOT}/${"very-long-folder-name/".repeat(16)}versions/0.4.77-alpha`;
    for (const width of [1280, 1024]) {
      const { page, context } = await openPage(
        { width, height: 760 },
        { status: { ...STATUS, gamePath: longPath } },
      );
      const cell = await page.$eval("#gamePath", (node) => {
        const style = getComputedStyle(node);
        return {
          text: node.textContent,
          title: node.title,
          height: node.getBoundingClientRect().height,
          lineHeight: parseFloat(style.fontSize) * 1.6,
          cut: node.scrollWidth > node.clientWidth,
          overflow: style.textOverflow,
          stripHeight: node.closest(".build-strip").getBoundingClientRect().height,
        };
      });
      assert.equal(cell.text, longPath);
      assert.equal(cell.title, longPath);
      assert.ok(cell.height < cell.lineHeight, `wrapped at ${width}: ${cell.height}px`);
      assert.ok(cell.cut, `not cut at ${width}`);
      assert.equal(cell.overflow, "ellipsis");
      assert.ok(cell.stripHeight <= 72, `strip grew at ${width}: ${cell.stripHeight}px`);
      assertInside(await measure(page));
      await context.close();
    }
  });

  test("many notes scroll inside the notes list only", async () => {
    const manifest = structuredClone(manifestFixture);
    const kinds = ["fix", "watch", "ui"];
    manifest.releases[0].notes = Array.from({ length: 40 }, (_, i) => ({
      kind: kinds[i % 3],
      label: `Note ${i + 1}`,
      title: `Change number ${i + 1}`,
      body: "A note long enough to take two lines in the panel, so that forty of them need far more room than the panel has.",
    }));
    const { page, context } = await openPage({ width: 1024, height: 650 }, { manifest });
    assertInside(await measure(page));
    const list = await page.$eval("#notesList", (node) => ({
      scrollHeight: node.scrollHeight,
      clientHeight: node.clientHeight,
      items: node.children.length,
      itemHeights: [...node.children].map((child) => child.getBoundingClientRect().height),
    }));
    assert.equal(list.items, 40);
    assert.ok(list.scrollHeight > list.clientHeight * 2, JSON.stringify(list));
    // Notes keep their height instead of being squeezed into the panel.
    assert.ok(Math.min(...list.itemHeights) >= 53, `squeezed notes: ${Math.min(...list.itemHeights)}`);

    const listBox = await page.locator("#notesList").boundingBox();
    await page.mouse.move(listBox.x + listBox.width / 2, listBox.y + listBox.height / 2);
    await page.mouse.wheel(0, 100000);
    await page.waitForFunction(() => {
      const node = document.getElementById("notesList");
      return node.scrollTop + node.clientHeight >= node.scrollHeight - 1;
    });
    const after = await page.evaluate(() => {
      const node = document.getElementById("notesList");
      const last = node.lastElementChild.getBoundingClientRect();
      const box = node.getBoundingClientRect();
      return { windowScroll: [scrollX, scrollY], lastVisible: last.bottom <= box.bottom + 1 && last.top >= box.top };
    });
    assert.deepEqual(after, { windowScroll: [0, 0], lastVisible: true });
    await context.close();
  });

  test("the notes list fades at its bottom edge only while more notes lie below", async () => {
    const manifest = structuredClone(manifestFixture);
    manifest.releases[0].notes = Array.from({ length: 12 }, (_, i) => ({ kind: "ui", label: "UI", title: `Change ${i + 1}`, body: "Body." }));
    const faded = (page) => page.$eval("#notesList", (node) => getComputedStyle(node).maskImage !== "none");
    const { page, context } = await openPage({ width: 1280, height: 760 }, { manifest });
    assert.equal(await faded(page), true);
    await page.$eval("#notesList", (node) => node.scrollTo(0, node.scrollHeight));
    await page.waitForFunction(() => !document.getElementById("notesList").hasAttribute("data-more-below"));
    assert.equal(await faded(page), false);
    // Making the window taller until every note fits also ends the fade.
    await page.$eval("#notesList", (node) => node.scrollTo(0, 0));
    await page.waitForFunction(() => document.getElementById("notesList").hasAttribute("data-more-below"));
    await page.setViewportSize({ width: 1280, height: 1400 });
    await page.waitForFunction(() => !document.getElementById("notesList").hasAttribute("data-more-below"));
    await context.close();

    const few = await openPage({ width: 1280, height: 760 });
    assert.equal(await faded(few.page), false);
    await few.context.close();
  });

  test("windows 1180 wide or less use the narrow layout", async () => {
    const cases = [
      [1280, { title: "52px", columns: "140px 140px", padding: "30px", news: 384 }],
      [1181, { title: "52px", columns: "140px 140px", padding: "30px", news: 384 }],
      [1180, { title: "44px", columns: "118px 118px", padding: "22px", news: null }],
      [1024, { title: "44px", columns: "118px 118px", padding: "22px", news: null }],
    ];
    for (const [width, expected] of cases) {
      const { page, context } = await openPage({ width, height: 760 });
      const seen = await page.evaluate(() => ({
        title: getComputedStyle(document.getElementById("releaseTitle")).fontSize,
        columns: getComputedStyle(document.querySelector(".build-strip")).gridTemplateColumns.split(" ").slice(0, 2).join(" "),
        padding: getComputedStyle(document.querySelector(".top-bar")).paddingLeft,
        news: document.querySelector(".news-panel").getBoundingClientRect().width,
      }));
      assert.equal(seen.title, expected.title, `title at ${width}`);
      assert.equal(seen.columns, expected.columns, `build strip at ${width}`);
      assert.equal(seen.padding, expected.padding, `top bar at ${width}`);
      if (expected.news !== null) assert.equal(seen.news, expected.news, `news panel at ${width}`);
      else assert.ok(seen.news >= 330, `news panel at ${width}: ${seen.news}`);
      await context.close();
    }
  });

  test("screenshots for review at 1280 x 760 and 1100 x 700", async () => {
    const dir = await ensureArtifactsDir();
    for (const viewport of [{ width: 1280, height: 760 }, { width: 1100, height: 700 }]) {
      const { page, context } = await openPage(viewport);
      const file = path.join(dir, `launcher-${viewport.width}x${viewport.height}.png`);
      await page.screenshot({ path: file });
      assertInside(await measure(page));
      const picture = await page.evaluate(async () => {
        const image = new Image();
        image.src = "./assets/login_background.png";
        await image.decode();
        return [image.naturalWidth, image.naturalHeight];
      });
      assert.deepEqual(picture, [1672, 941]);
      await context.close();
    }
  });
});

// Mean brightness (0 to 255, the channels' average) and the brightest relative luminance (0 to 1)
// of a PNG, read in the page through a canvas.
async function pictureFigures(page, png) {
  return page.evaluate(async (source) => {
    const image = new Image();
    image.src = `data:image/png;base64,${source}`;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    const linear = (value) => {
      const c = value / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    let sum = 0;
    let brightest = 0;
    for (let i = 0; i < data.length; i += 4) {
      sum += (data[i] + data[i + 1] + data[i + 2]) / 3;
      const luminance = 0.2126 * linear(data[i]) + 0.7152 * linear(data[i + 1]) + 0.0722 * linear(data[i + 2]);
      brightest = Math.max(brightest, luminance);
    }
    return { mean: sum / (data.length / 4), brightest };
  }, png.toString("base64"));
}

describe("backdrop", () => {
  const WINDOWS = [
    { width: 1280, height: 760 },
    { width: 1920, height: 1080 },
  ];
  for (const viewport of WINDOWS) {
    test(`at ${viewport.width} x ${viewport.height} the picture shows and the text stays readable`, async () => {
      const { page, context } = await openPage(viewport);
      const dir = await ensureArtifactsDir();
      const shot = await page.screenshot({ path: path.join(dir, `backdrop-${viewport.width}x${viewport.height}.png`) });
      const { mean } = await pictureFigures(page, shot);
      assert.ok(mean >= 40, `mean brightness ${mean.toFixed(1)} / 255`);

      // The summary's colour against the brightest point behind its words (AA: 4.5 to 1).
      const box = await page.locator("#releaseSummary").boundingBox();
      await page.addStyleTag({ content: "#releaseSummary { color: transparent !important; }" });
      const behind = await pictureFigures(page, await page.screenshot({ clip: box }));
      const text = 0.2126 * 0.6584 + 0.7152 * 0.5647 + 0.0722 * 0.402; // #d4c6aa
      const ratio = (text + 0.05) / (behind.brightest + 0.05);
      assert.ok(ratio >= 4.5, `summary contrast ${ratio.toFixed(2)} : 1`);

      // A wide window keeps the content together in the middle instead of at its edges.
      const shell = await page.locator(".content-grid").boundingBox();
      assert.ok(shell.width <= 1600, `content ${shell.width} wide`);
      assert.ok(Math.abs(shell.x - (viewport.width - shell.x - shell.width)) <= 1, `content off centre at ${shell.x}`);
      console.log(`backdrop ${viewport.width}x${viewport.height}: mean ${mean.toFixed(1)}, summary contrast ${ratio.toFixed(2)}`);
      await context.close();
    });
  }
});

describe("look", () => {
  test("every button shows a gold focus ring when reached from the keyboard, and none on a click", async () => {
    const { page, context } = await openPage({ width: 1280, height: 760 });
    const ring = () =>
      page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return { id: document.activeElement.id, ring: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}` };
      });
    const ids = ["minimizeButton", "closeButton", "launcherUpdateButton", "repairButton", "scanButton", "primaryAction"];
    const seen = [];
    for (let i = 0; i < ids.length; i += 1) {
      await page.keyboard.press("Tab");
      seen.push(await ring());
    }
    assert.deepEqual(seen, ids.map((id) => ({ id, ring: "solid 2px rgb(224, 182, 92)" })));
    await page.click("#scanButton");
    await waitForLabel(page, "Update available: 0.4.77-alpha");
    assert.equal((await ring()).ring.startsWith("none"), true);
    await context.close();
  });

  test("minimise and close are drawn glyphs, centred in their boxes, with accessible names", async () => {
    const { page, context } = await openPage({ width: 1280, height: 760 });
    for (const [name, id] of [["Minimize launcher", "minimizeButton"], ["Close launcher", "closeButton"]]) {
      const button = page.getByRole("button", { name, exact: true });
      assert.equal(await button.getAttribute("id"), id);
      const glyph = await button.evaluate((node) => {
        const outer = node.getBoundingClientRect();
        const inner = node.querySelector("svg").getBoundingClientRect();
        return {
          text: node.textContent.trim(),
          strokes: node.querySelectorAll("svg path").length,
          offset: [inner.left + inner.width / 2 - (outer.left + outer.width / 2), inner.top + inner.height / 2 - (outer.top + outer.height / 2)],
          size: [inner.width, inner.height],
        };
      });
      assert.equal(glyph.text, "", `${id} still shows a typed character`);
      assert.equal(glyph.strokes, 1);
      assert.ok(Math.abs(glyph.offset[0]) <= 0.5 && Math.abs(glyph.offset[1]) <= 0.5, `${id} off centre: ${glyph.offset}`);
      assert.deepEqual(glyph.size, [12, 12]);
    }
    await context.close();
  });

  test("the markup alone paints the dark ground: no white frame while the style sheet is missing", async () => {
    const context = await browser.newContext({ viewport: { width: 1024, height: 650 } });
    await routePageFiles(context, { "/src/styles.css": { status: 404, body: "" } });
    const page = await context.newPage();
    await installFakeBridge(page, { launcher_manifest: { manual: true }, launcher_status: { manual: true } });
    // The style sheet never comes, so the parsed markup is all there is to paint; a screenshot
    // asked for before the first frame exists fails in the browser, not in the page.
    await page.goto(PAGE_URL, { waitUntil: "domcontentloaded" });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    // Only the page's edges: the unstyled texts themselves are light.
    const shot = await page.screenshot({ type: "png", clip: { x: 1004, y: 0, width: 20, height: 650 } });
    const brightest = await page.evaluate(async (base64) => {
      const image = new Image();
      image.src = `data:image/png;base64,${base64}`;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const draw = canvas.getContext("2d");
      draw.drawImage(image, 0, 0);
      const { data } = draw.getImageData(0, 0, image.width, image.height);
      let max = 0;
      for (let i = 0; i < data.length; i += 4) max = Math.max(max, data[i], data[i + 1], data[i + 2]);
      return max;
    }, shot.toString("base64"));
    assert.ok(brightest <= 40, `the first frame has light pixels (brightest channel ${brightest})`);
    await context.close();
  });
});

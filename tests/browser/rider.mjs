// What a rider does on the board page, for the browser test and the README
// picture: touches on the LCD, keys with the mouse or the keyboard, and
// reading the LCD back through the page's server (/api/text).
import assert from 'node:assert/strict';

export const WAIT_MS = 120000;  // the firmware's own waits pass in virtual time; this bounds a broken run

export class Rider {
  constructor(page, url) {
    this.page = page;
    this.url = url;
  }

  async lcdText(x, y, size, count) {
    const r = await fetch(`${this.url}api/text?x=${x}&y=${y}&size=${size}&count=${count}`);
    assert.equal(r.status, 200);
    return r.text();
  }

  // Waits until the LCD shows `text` at (x, y).
  async waitText(x, y, size, text) {
    const deadline = Date.now() + WAIT_MS;
    let seen = '';
    while (Date.now() < deadline) {
      seen = await this.lcdText(x, y, size, text.length);
      if (seen === text) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`the LCD shows ${JSON.stringify(seen)} at (${x}, ${y}), not ${JSON.stringify(text)}`);
  }

  async speed(choice) {
    await this.page.locator('.speed label', { hasText: choice }).click();
  }

  // A press-and-hold of the mouse on LCD pixel (x, y).
  async touch(x, y, holdMs = 150) {
    const box = await this.page.locator('#lcd').boundingBox();
    await this.page.mouse.move(box.x + (x + 0.5) * box.width / 320, box.y + (y + 0.5) * box.height / 240);
    await this.hold(holdMs);
  }

  // Presses and holds a keypad key on the page with the mouse.
  async clickKey(code, holdMs = 150) {
    await this.page.locator(`.key[data-key="${code}"]`).hover();
    await this.hold(holdMs);
  }

  async clickButton(side, holdMs = 200) {
    await this.page.locator(`#pb-${side}`).hover();
    await this.hold(holdMs);
  }

  // Types keys on the computer's keyboard (0-9, a-f, ArrowLeft, ArrowRight).
  async typeKeys(keys, holdMs = 150) {
    for (const k of keys) {
      await this.page.keyboard.down(k);
      await this.page.waitForTimeout(holdMs);
      await this.page.keyboard.up(k);
      await this.page.waitForTimeout(100);
    }
  }

  async hold(holdMs) {
    await this.page.mouse.down();
    await this.page.waitForTimeout(holdMs);
    await this.page.mouse.up();
    await this.page.waitForTimeout(100);
  }

  // The touch calibration: the two corners, then the cross. Each "OK" shows
  // for a second of virtual time only (a few milliseconds at full speed), so
  // the next prompt is what tells that a touch was taken.
  async calibrate() {
    await this.waitText(10, 216, 1, 'Pulse la esquina superior izquierda:');
    await this.touch(1, 1);
    await this.waitText(10, 216, 1, 'Pulse la esquina inferior derecha:');
    await this.touch(318, 238);
    await this.waitText(10, 216, 1, 'Pulse sobre la cruz:');
    await this.touch(160, 120);
  }

  // The start-up entries: time and date (ten digits) with the mouse on the
  // keypad, wheel radius (two) and weight (three) on the keyboard, each
  // confirmed with OK; ends on page 0.
  async enterSettings(timeAndDate, radius, weight) {
    await this.waitText(20, 16, 1, 'Introduzca la hora inicial');
    for (const k of timeAndDate.slice(0, 4)) await this.clickKey(parseInt(k, 16));
    await this.waitText(20, 64, 1, 'Introduzca la fecha: (dd/mm/aa)');
    for (const k of timeAndDate.slice(4)) await this.clickKey(parseInt(k, 16));
    await this.waitText(20, 144, 1, 'Pulse ok para continuar');
    await this.clickKey(15);
    await this.waitText(20, 16, 1, 'Introduzca radio de la rueda');
    await this.typeKeys(radius);
    await this.waitText(20, 144, 1, 'Pulse ok para continuar');
    await this.typeKeys('f');
    await this.waitText(20, 16, 1, 'Introduzca su peso');
    await this.typeKeys(weight);
    await this.waitText(20, 144, 1, 'Pulse ok para continuar');
    await this.typeKeys('f');
    await this.waitText(210, 120, 2, 'HORA');
  }
}

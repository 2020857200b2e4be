import { expect, it } from "vitest";
import { renderMarkdown } from "../src/lib/markdown";

it("renders Markdown without raw HTML and opens links in a new window", () => {
  const html = renderMarkdown("### 4.0.16 (2026.12.15)\n- **New** [site](https://z.example) <script>alert(1)</script> <img src=x onerror=alert(1)>\n");
  expect(html).toContain("<h3>4.0.16 (2026.12.15)</h3>");
  expect(html).toContain("<strong>New</strong>");
  expect(html).toContain('<a href="https://z.example" target="_blank" rel="noopener">site</a>');
  expect(html).not.toContain("<script");
  expect(html).not.toContain("<img");
});

it("drops links that are no web address", () => {
  const html = renderMarkdown("[x](javascript:alert(1))");
  expect(html).not.toContain("href");
  expect(html).toContain("x");
});
